/*
 * Prints the lines of a folder run and keeps them from tearing the progress bar. The bar sits in a
 * shared state behind a mutex, and each line takes that mutex and goes through the bar while it is
 * visible, or straight to the stream otherwise. The Ctrl+C callback holds the same state, so its
 * notice follows the same path. A run shows the bar, advances it per file and finishes it before
 * the results, which then print as plain lines.
 */
#include "util/batch_console.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "tarnwick/base/text.hpp"
#include "util/console.hpp"
#include "util/ctrl_c.hpp"
#include "util/progress_bar.hpp"

namespace fs = std::filesystem;

namespace tarnwick::cli {

using term::paint;
using term::Stream;
using term::Style;

struct BatchConsole::Shared {
    std::mutex mutex;
    std::shared_ptr<ProgressBar> bar;

    void write(Stream s, std::string_view line) {
        // Held until the line is written, so the bar can't be replaced or dropped halfway through
        // a line.
        std::lock_guard lock(mutex);
        if (bar && bar->visible()) return bar->println(s, line);
        std::string text(line);
        text += '\n';
        FILE* f = s == Stream::Out ? stdout : stderr;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fflush(f);
    }
};

BatchConsole::BatchConsole(bool quiet) : quiet_(quiet), shared_(std::make_shared<Shared>()) {}

BatchConsole::~BatchConsole() {
    // A late Ctrl+C writes plainly once the run is over.
    std::lock_guard lock(shared_->mutex);
    shared_->bar.reset();
}

void BatchConsole::out(std::string_view line) const { shared_->write(Stream::Out, line); }
void BatchConsole::err(std::string_view line) const { shared_->write(Stream::Err, line); }

Result<std::shared_ptr<CancelToken>> BatchConsole::cancel_on_ctrl_c() {
    auto cancel = std::make_shared<CancelToken>();
    // Made now: the callback may run while the process exits.
    std::string notice;
    if (!quiet_)
        notice = "\n" +
                 paint("\n⚠ Cancellation requested (Ctrl+C). Finishing current file...", Style::Yellow, Stream::Err);
    // The callback owns the token and the shared state instead of pointing at this object, because
    // the handler stays installed after the console is destroyed. It runs on the waiting thread of
    // ctrl_c.cpp, not inside the signal handler, which is why it may lock a mutex and write
    // through stdio.
    auto installed = install_ctrl_c_handler([cancel, shared = shared_, notice = std::move(notice)] {
        if (!notice.empty()) shared->write(Stream::Err, notice);
        cancel->request();
    });
    if (!installed.ok()) return std::move(installed).error().context("Failed to set Ctrl+C handler");
    return cancel;
}

void BatchConsole::show_bar(std::uint64_t files, bool wanted) {
    if (!wanted || quiet_) return;
    auto bar = std::make_shared<ProgressBar>(files);
    std::lock_guard lock(shared_->mutex);
    shared_->bar = std::move(bar);
}

void BatchConsole::show_bar(const BatchOutputPlan& plan, bool wanted) {
    // Counts the files that will really be processed: with five files and two skipped the bar runs
    // to 3.
    show_bar(std::count(plan.skipped.begin(), plan.skipped.end(), false), wanted);
}

void BatchConsole::advance_bar() {
    std::shared_ptr<ProgressBar> bar;
    {
        std::lock_guard lock(shared_->mutex);
        // The copy keeps the bar alive once the lock is released, even if another thread finishes
        // or drops it meanwhile.
        bar = shared_->bar;
    }
    if (bar) bar->inc();
}

void BatchConsole::finish_bar() {
    std::shared_ptr<ProgressBar> bar;
    {
        std::lock_guard lock(shared_->mutex);
        // Moving the bar out makes later lines print plainly and turns a second call, or one
        // without a bar, into a no-op.
        bar = std::move(shared_->bar);
    }
    if (bar) bar->finish_with_message("Complete");
}

void BatchConsole::file_failed(const fs::path& file, const Error& e, bool with_causes) const {
    // A cancelled file is recognised by this word in the error's own message, not in its causes;
    // rewording that message would bring the failure line back.
    if (quiet_ || e.message().find("Cancelled") != std::string::npos) return;
    err(fmt::format("{}: {} - {}", paint("Error", Style::RedBold, Stream::Err), display_path(file),
                    display_text(with_causes ? e.full() : e.message())));
}

void BatchConsole::plan_notes(const std::vector<fs::path>& files, const BatchOutputPlan& plan,
                              const DerivedOutputPlan* thumbnails) const {
    if (quiet_) return;
    // The plan's skipped and outputs run parallel to files, so one index serves all of them.
    for (std::size_t i = 0; i < files.size(); ++i)
        if (plan.skipped[i])
            out(fmt::format("{}: {} is skipped: its output would be the file itself", paint("Note", Style::Yellow),
                            display_path(files[i])));
    for (const auto& r : plan.renamed) {
        std::string why;
        // The owner explains the rename only if its final output is this natural path. If the
        // owner was itself written elsewhere, or there is none, the name was taken by an input
        // file.
        if (r.owner && plan.outputs[*r.owner] == r.natural)
            why = fmt::format("{} is the output of {}", display_path(r.natural), display_path(files[*r.owner]));
        else
            why = fmt::format("{} is an input file", display_path(r.natural));
        out(fmt::format("{}: {} is written to {} ({})", paint("Note", Style::Yellow), display_path(files[r.index]),
                        display_path(plan.outputs[r.index]), why));
    }
    if (!thumbnails) return;
    using O = DerivedOutputPlan::Renamed::Owner;
    for (const auto& r : thumbnails->renamed) {
        std::string why;
        // The owner index is read for Output and Derived alone; for an input file the path printed
        // in the note says enough.
        switch (r.kind) {
            case O::Output: why = fmt::format("the output of {}", display_path(files[r.owner])); break;
            case O::Input: why = "an input file"; break;
            case O::Derived: why = fmt::format("the thumbnail of {}", display_path(files[r.owner])); break;
        }
        out(fmt::format("{}: the thumbnail of {} is written to {} ({} is {})", paint("Note", Style::Yellow),
                        display_path(files[r.index]), display_path(thumbnails->outputs[r.index]),
                        display_path(r.natural), why));
    }
}

void BatchConsole::results(std::uint64_t ok, std::uint64_t failed, double seconds) const {
    out("");
    out(fmt::format("{}:", paint("Results", Style::GreenBold)));
    out(fmt::format("  {} files processed successfully", paint(std::to_string(ok), Style::Green)));
    if (failed) out(fmt::format("  {} files failed", paint(std::to_string(failed), Style::Red)));
    out(fmt::format("  Elapsed time: {:.2f}s", seconds));
    // With no successes the throughput line is left out; 8 files in 4 seconds give 2.00 files/sec.
    if (ok) out(fmt::format("  Throughput: {:.2f} files/sec", double(ok) / seconds));
}

double elapsed_seconds(std::chrono::steady_clock::time_point since) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count();
    // Splitting keeps the whole seconds exact: 2500000000 ns becomes 2 + 0.5 = 2.5.
    return double(ns / 1000000000) + double(ns % 1000000000) / 1e9;
}

}  // namespace tarnwick::cli
