// tarnwickcli: parse the command line, prepare the run (session log, console logger, colour), run the
// named subcommand on the main thread and turn its outcome into the exit status.

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <string>
#include <variant>
#include <vector>

#include "cli_args.hpp"
#include "error_report.hpp"
#include "tarnwick/image/layout.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "tarnwick/platform/process.hpp"
#include "util/console.hpp"
#include "util/console_log.hpp"

namespace tarnwick::cli {
namespace {

void write_all(FILE* stream, const std::string& text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The exit status once standard output has been flushed. Output that did not reach its
// reader turns a success into a failure with its own report; a reader that went away (a
// closed pipe) needs no report, there is nobody left to read the output.
int finish(const Status& outcome) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int error_number = errno;
    if (!outcome.ok() || flushed) return report_main_result(outcome);
    if (error_number == EPIPE) return 1;
    Error cause(error_number != 0 ? std::error_code(error_number, std::generic_category()).message() +
                                        " (os error " + std::to_string(error_number) + ")"
                                  : std::string("write error"));
    return report_main_result(std::move(cause).context("Failed to write to standard output"));
}

// Usage errors, help and version end the process here, before anything of the run exists.
[[noreturn]] void exit_on_parse_error(const ParseExit& exit) {
    if (!exit.out_text.empty()) std::fwrite(exit.out_text.data(), 1, exit.out_text.size(), stdout);
    write_all(stderr, exit.err_text);
    const int status = finish(Status{});
    std::exit(status != 0 ? status : exit.status);
}

Status cli_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const auto commands = registered_commands();
    auto parsed = parse_command_line(commands, args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) exit_on_parse_error(*exit);
    auto& run = std::get<Invocation>(parsed);

    if (!run.globals.quiet) {
        (void)init_session_log();  // a log that cannot be created is not this run's concern
        init_console_logger(run.globals.verbose);
    }
    if (run.globals.no_color) term::set_color_override(false);

    img::ensure_vips();  // the core starts libvips its own way (without unused modules)
    try {
        return run.command->run(run.matches, run.globals);
    } catch (const std::exception& e) {
        return Error(std::string("Internal error: ") + e.what());
    }
}

}  // namespace
}  // namespace tarnwick::cli

int main(int argc, char** argv) {
    tarnwick::fail_writes_past_file_size_limit();
    return tarnwick::cli::finish(tarnwick::cli::cli_main(argc, argv));
}
