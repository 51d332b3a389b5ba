// tarnwickcli: parse the command line, prepare the run (session log, console logger, colour), run the
// named subcommand on the main thread and turn its outcome into the exit status.

#include <cstdio>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "cli_args.hpp"
#include "error_report.hpp"
#include "tarnwick/image/layout.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "util/console.hpp"
#include "util/console_log.hpp"

namespace tarnwick::cli {
namespace {

void write_all(FILE* stream, const std::string& text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Usage errors, help and version end the process here, before anything of the run exists.
[[noreturn]] void exit_on_parse_error(const ParseExit& exit) {
    write_all(stdout, exit.out_text);
    write_all(stderr, exit.err_text);
    std::exit(exit.status);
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
    auto outcome = tarnwick::cli::cli_main(argc, argv);
    std::fflush(stdout);
    return tarnwick::cli::report_main_result(outcome);
}
