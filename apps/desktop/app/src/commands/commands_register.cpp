/*
 * Fills one command table by handing it, by reference, to the register function of each of nine
 * command groups in turn; stop_work_when_closing is given the same table last, after all nine
 * calls have returned.
 */
#include "commands/commands_register.hpp"

#include "commands/commands_ai.hpp"
#include "commands/commands_batch.hpp"
#include "commands/commands_convert.hpp"
#include "commands/commands_files.hpp"
#include "commands/commands_formats.hpp"
#include "commands/commands_jobs.hpp"
#include "commands/commands_previews.hpp"
#include "commands/commands_settings.hpp"
#include "commands/commands_validation.hpp"

namespace tarnwick::desktop {

void register_command_bodies(CommandTable& table) {
    register_batch_commands(table);
    register_convert_commands(table);
    register_ai_commands(table);
    register_job_commands(table);
    register_settings_commands(table);
    register_format_commands(table);
    register_file_commands(table);
    register_preview_commands(table);
    register_validation_commands(table);
    stop_work_when_closing(table);
}

}  // namespace tarnwick::desktop
