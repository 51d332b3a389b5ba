// A hand-testing page for the back end: lists the commands, calls one with JSON arguments,
// and shows the answer and every event as it arrives.
const COMMANDS = [
  "ai_blur_background",
  "ai_detect_objects",
  "ai_get_available_operations",
  "ai_get_device_info",
  "ai_privacy_blur",
  "ai_remove_background",
  "ai_smart_crop",
  "ai_upscale_image",
  "check_format_operation",
  "check_model_availability",
  "clear_thumbnail_cache",
  "convert_batch_images",
  "convert_files_with_progress",
  "convert_single_image",
  "convert_single_image_with_ai",
  "delete_batch_job",
  "delete_batch_template",
  "detect_hardware",
  "duplicate_batch_template",
  "execute_batch_job",
  "filter_files_by_objects",
  "generate_thumbnail",
  "generate_thumbnails_batch",
  "generate_unique_output_path",
  "get_batch_jobs_dir",
  "get_execution_providers",
  "get_format_capabilities",
  "get_format_warning",
  "get_hardware_config",
  "get_hardware_info",
  "get_hardware_summary",
  "get_loaded_models",
  "get_log_level",
  "get_pipeline_preview",
  "get_recommended_config",
  "get_settings",
  "get_supported_input_formats",
  "get_supported_output_formats",
  "get_thumbnail_cache_size",
  "get_thumbnail_data_url",
  "list_batch_jobs",
  "list_batch_templates",
  "load_batch_job",
  "load_batch_template",
  "log_debug",
  "log_error",
  "log_fatal",
  "log_info",
  "log_trace",
  "log_warn",
  "mark_onboarding_seen",
  "normalize_path_for_cli",
  "open_batch_jobs_dir",
  "open_folder",
  "probe_image",
  "read_text_file",
  "record_template_run",
  "request_cancel",
  "reset_cancel",
  "save_batch_job",
  "save_batch_template",
  "scan_directory",
  "set_log_level",
  "start_system_monitoring",
  "stop_system_monitoring",
  "suggest_output_format",
  "test_gpu_available",
  "update_batch_template",
  "update_hardware_config",
  "update_settings",
  "validate_conversion_settings",
  "validate_pipeline",
  "write_text_file",
  "yolox_s_detect",
];
const EVENTS = ["log-entry", "system-metrics", "batch-progress"];

const bridge = window.__TARNWICK__;

// Like the real front end, the page mirrors its own console lines into the program's log.
for (const [name, command] of [["log", "log_info"], ["warn", "log_warn"], ["error", "log_error"]]) {
  const original = console[name].bind(console);
  console[name] = (...items) => {
    original(...items);
    const text = items
      .map((v) => (v !== null && typeof v === "object" ? JSON.stringify(v) : String(v)))
      .join(" ");
    bridge.invoke(command, { message: text }).catch(() => {});
  };
}
const $ = (id) => document.getElementById(id);

function show(el, text, failed) {
  el.textContent = text;
  el.classList.toggle("failed", Boolean(failed));
}

function renderList() {
  const needle = $("filter").value.trim().toLowerCase();
  const list = $("command-list");
  list.replaceChildren();
  for (const name of COMMANDS.filter((n) => n.includes(needle))) {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.textContent = name;
    button.addEventListener("click", () => {
      $("command").value = name;
    });
    item.append(button);
    list.append(item);
  }
  $("count").textContent = "(" + COMMANDS.length + ")";
}

async function run() {
  const name = $("command").value.trim();
  let args;
  try {
    args = JSON.parse($("args").value || "{}");
  } catch (e) {
    show($("result"), "Arguments are not JSON: " + e.message, true);
    return;
  }
  show($("result"), "…");
  try {
    const value = await bridge.invoke(name, args);
    show($("result"), JSON.stringify(value, null, 2));
  } catch (message) {
    show($("result"), String(message), true);
  }
}

// ---- Batch: a few images through the batch engine, with progress and cancel.
const batch = { files: [], output: null, running: false };
const IMAGE_TYPES = ["jpg", "jpeg", "png", "webp", "tif", "tiff", "bmp", "gif"];

function batchStatus(text, failed) {
  show($("batch-status"), text, failed);
}

function describeBatch() {
  batchStatus(batch.files.length + " image(s)" + (batch.output ? " → " + batch.output : ", no output folder"));
}

async function pickImages() {
  const picked = await bridge.invoke("plugin:dialog|open", {
    options: { title: "Images", multiple: true, filters: [{ name: "Images", extensions: IMAGE_TYPES }] },
  });
  if (picked) batch.files = Array.isArray(picked) ? picked : [picked];
  describeBatch();
}

async function pickOutput() {
  const folder = await bridge.invoke("plugin:dialog|open", { options: { title: "Output folder", directory: true } });
  if (folder) batch.output = folder;
  describeBatch();
}

function stem(path) {
  const name = path.split("/").pop();
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

async function runBatch() {
  if (batch.running) return;
  if (!batch.files.length || !batch.output) {
    batchStatus("Choose images and an output folder first.", true);
    return;
  }
  const format = $("batch-format").value;
  const items = batch.files.map((input) => ({
    input_path: input,
    output_path: batch.output + "/" + stem(input),
    target_formats: [format],
    quality: 80,
    preserve_exif: false,
    auto_rotate: true,
  }));
  batch.running = true;
  $("batch-bar").value = 0;
  batchStatus("Converting " + items.length + " image(s)…");
  try {
    const result = await bridge.invoke("convert_files_with_progress", { items });
    const cancelled = result.results.filter((r) => r.Err === "Cancelled").length;
    batchStatus(
      "Done: " + result.successes + " converted, " + result.failures + " failed" +
        (cancelled ? " (" + cancelled + " cancelled)" : "") + " of " + result.total + ".",
      result.failures > 0 && cancelled < result.failures,
    );
  } catch (message) {
    batchStatus(String(message), true);
  } finally {
    batch.running = false;
  }
}

function onBatchProgress(e) {
  const p = e.payload;
  if (!batch.running || !p || !p.total) return;
  $("batch-bar").value = (p.processed + (p.file_progress || 0)) / p.total;
  batchStatus(p.processed + " / " + p.total + "  " + (p.current_file || "") + (p.stage ? "  [" + p.stage + "]" : ""));
}

function logEvent(e) {
  const line = e.event + " " + JSON.stringify(e.payload) + "\n";
  const box = $("events");
  box.textContent = (line + box.textContent).slice(0, 20000);
}

renderList();
$("filter").addEventListener("input", renderList);
$("run").addEventListener("click", run);
$("batch-pick").addEventListener("click", pickImages);
$("batch-output").addEventListener("click", pickOutput);
$("batch-run").addEventListener("click", runBatch);
$("batch-cancel").addEventListener("click", () => bridge.invoke("request_cancel").catch(() => {}));
if (bridge) {
  for (const name of EVENTS) bridge.listen(name, logEvent);
  bridge.listen("batch-progress", onBatchProgress);
  run();
} else {
  show($("result"), "The program's bridge is missing: this page runs only inside the program.", true);
}
