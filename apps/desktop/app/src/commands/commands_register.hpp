#pragma once
// Every command body of the desktop back end, registered in one call.

namespace tarnwick::desktop {

class CommandTable;
void register_command_bodies(CommandTable& table);

}  // namespace tarnwick::desktop
