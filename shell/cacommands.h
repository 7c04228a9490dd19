#pragma once
// The commands --install-ca and --remove-ca: the local CA into the user's browser trust
// stores and out again.

namespace sorvel::shell {

struct TCommandContext;

int InstallCaCommand(TCommandContext &context);
int RemoveCaCommand(TCommandContext &context);

// Before main resolves the settings file: when the command line asks for one of these
// commands under sudo, becomes the user who ran sudo. false (a message on standard error)
// when that fails; the program then ends with 1.
bool SwitchUserForCaCommands(int argc, char **argv);

} // namespace sorvel::shell
