#pragma once
// The relay check from the command line: `sorvel --check-relays`.

namespace sorvel::shell {

struct TCommandContext;

// Probes every relay URL of the settings file in use and prints one line per URL; the exit
// code is 0 when every URL works, 1 when one does not, 2 when the settings cannot be used.
int CheckRelaysCommand(TCommandContext &context);

} // namespace sorvel::shell
