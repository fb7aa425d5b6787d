/*
 * Always tries both guards, zero core size and non-dumpable; true only if both succeed.
 */
#include "core/ProcessGuard.h"

#include <sys/prctl.h>
#include <sys/resource.h>

bool KeepSecretsOutOfDumps() {
    const rlimit none{0, 0};
    const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && noCore;
}
