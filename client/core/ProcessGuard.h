#pragma once

// The client holds the password, the SMS code, the token and the IPsec secrets in its memory.
// No core dump may carry them, and no other process of the same user may read that memory
// through /proc or ptrace: the process is made non-dumpable, with a core size limit of 0.
// Called first thing in main(); answers false when the kernel refused (logged by the caller).
bool KeepSecretsOutOfDumps();
