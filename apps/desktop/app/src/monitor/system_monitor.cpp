#include "monitor/system_monitor.hpp"

#include <cmath>

#include "dispatch.hpp"
#include "tarnwick/ai/ai_pipeline.hpp"

#include "tarnwick/record/record.hpp"

namespace tarnwick::desktop {

void tarnwick_describe(rec::Fields<SystemMetrics>& f) {
    f.name("SystemMetrics")
        .required("cpu_cores_active", &SystemMetrics::cpu_cores_active)
        .required("cpu_cores_total", &SystemMetrics::cpu_cores_total)
        .required("cpu_usage_percent", &SystemMetrics::cpu_usage_percent)
        .required("memory_used_mb", &SystemMetrics::memory_used_mb)
        .required("memory_total_mb", &SystemMetrics::memory_total_mb)
        .required("memory_percent", &SystemMetrics::memory_percent)
        .required("process_memory_mb", &SystemMetrics::process_memory_mb)
        .required("vm_used_mb", &SystemMetrics::vm_used_mb)
        .required("vm_total_mb", &SystemMetrics::vm_total_mb)
        .optional("gpu_name", &SystemMetrics::gpu_name)
        .optional("gpu_usage_percent", &SystemMetrics::gpu_usage_percent)
        .optional("gpu_memory_mb", &SystemMetrics::gpu_memory_mb);
}

std::string system_metrics_json(const SystemMetrics& metrics) {
    auto text = rec::write_json(metrics, rec::JsonStyle::Compact, rec::NonFinite::WriteNull);
    // Only a GPU name that is not UTF-8 could fail; the sample then goes without it.
    if (!text) {
        SystemMetrics copy = metrics;
        copy.gpu_name.reset();
        text = rec::write_json(copy, rec::JsonStyle::Compact, rec::NonFinite::WriteNull);
    }
    return text ? std::move(*text) : std::string("null");
}

SystemMetrics compute_system_metrics(const MetricsReadings& r, const std::optional<std::string>& gpu_name) {
    SystemMetrics m;
    float sum = 0;
    for (float usage : r.cpu_usage) {
        sum += usage;
        if (usage > 5.0f) ++m.cpu_cores_active;
    }
    m.cpu_cores_total = r.cpu_usage.size();
    m.cpu_usage_percent = sum / static_cast<float>(m.cpu_cores_total);  // 0/0: NaN, sent as null

    const uint64_t total = r.memory.total_bytes;
    const uint64_t available = r.memory.available_bytes;
    m.memory_used_mb = (total > available ? total - available : 0) >> 20;
    m.memory_total_mb = total >> 20;
    m.memory_percent = static_cast<float>(m.memory_used_mb) / static_cast<float>(m.memory_total_mb) * 100.0f;
    m.process_memory_mb = r.process_memory_bytes >> 20;
    m.vm_used_mb = r.memory.swap_used_bytes() >> 20;
    m.vm_total_mb = r.memory.swap_total_bytes >> 20;
    m.gpu_name = gpu_name;
    if (r.gpu) {
        m.gpu_usage_percent = r.gpu->utilization;
        m.gpu_memory_mb = r.gpu->memory_used_mb;
    }
    return m;
}

namespace {

class ProcMetricsSource final : public MetricsSource {
public:
    ProcMetricsSource() { probe_.refresh_memory(); }

    MetricsReadings read() override {
        probe_.refresh_cpu();
        probe_.refresh_memory();
        MetricsReadings r;
        r.cpu_usage = probe_.cpu_usage();
        r.memory = probe_.memory();
        r.process_memory_bytes = SystemProbe::process_memory_bytes();
        r.gpu = query_gpu_usage();
        return r;
    }

private:
    SystemProbe probe_;
};

}  // namespace

std::unique_ptr<MetricsSource> make_system_metrics_source() { return std::make_unique<ProcMetricsSource>(); }

SystemMetrics collect_system_metrics(MonitorContext& context) {
    std::lock_guard lock(context.system_mutex);
    return compute_system_metrics(context.system->read(), context.gpu_name);
}

// ---- SystemMonitor ----

SystemMonitor::SystemMonitor() : SystemMonitor(Options{}) {}

SystemMonitor::SystemMonitor(Options options) : options_(std::move(options)) {}

SystemMonitor::~SystemMonitor() { shutdown(); }

void SystemMonitor::join_finished_loop() {
    // Called under lifecycle_mutex_ with the flag cleared: the loop ends at its next wake.
    if (loop_.joinable()) loop_.join();
}

bool SystemMonitor::start(AppHandle handle, std::optional<std::string> gpu_name) {
    std::lock_guard lifecycle(lifecycle_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (active_.load()) return false;
    }
    // A loop that was stopped may still be finishing its last sample.
    join_finished_loop();

    auto context = std::make_shared<MonitorContext>();
    context->gpu_name = std::move(gpu_name);
    context->system = options_.make_source();
    {
        std::lock_guard lock(mutex_);
        active_.store(true);
    }
    loop_ = std::thread(&SystemMonitor::monitor_loop, this, std::move(handle), std::move(context));
    return true;
}

void SystemMonitor::stop() {
    {
        std::lock_guard lock(mutex_);
        active_.store(false);
    }
    wake_.notify_all();
}

void SystemMonitor::shutdown() {
    stop();
    std::lock_guard lifecycle(lifecycle_mutex_);
    join_finished_loop();
}

void SystemMonitor::monitor_loop(AppHandle handle, std::shared_ptr<MonitorContext> context) {
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now();  // the first tick completes at once
    while (true) {
        SystemMetrics sample = collect_system_metrics(*context);
        std::unique_lock lock(mutex_);
        // A stop that came while the sample was taken wins: nothing is sent after it.
        if (!active_.load()) return;
        if (handle) {
            try {
                handle("system-metrics", system_metrics_json(sample));
            } catch (...) {
                // A failed emission drops this sample; the loop goes on.
            }
        }
        // Ticks missed while a slow sample ran are skipped rather than caught up.
        next_tick += options_.period;
        const auto now = Clock::now();
        if (next_tick < now) next_tick = now;
        wake_.wait_until(lock, next_tick, [this] { return !active_.load(); });
        if (!active_.load()) return;
    }
}

void register_monitor_commands(CommandTable& table, std::shared_ptr<SystemMonitor> monitor) {
    // The AI device's name goes into every sample, whatever kind of device it is. Starting
    // while a loop runs leaves that loop as it is.
    table.add("start_system_monitoring", CommandKind::Async, [monitor](CommandContext& ctx) -> Status {
        std::optional<std::string> gpu_name;
        if (const auto& processor = ctx.state<AppState>().ai_processor)
            gpu_name = processor->device_info().device_name;
        (void)monitor->start(app_handle_of(ctx.shell()), std::move(gpu_name));
        return {};
    });
    table.add("stop_system_monitoring", CommandKind::Sync, [monitor](CommandContext&) -> Status {
        monitor->stop();
        return {};
    });
    table.on_close([monitor](const StateRegistry&) { monitor->stop(); });
}

}  // namespace tarnwick::desktop
