#include <cstdio>

#include "core/ProcessGuard.h"
#include "core/SecretStore.h"
#include "ui/QuillnetApp.h"

int main(int argc, char** argv) {
    if (!KeepSecretsOutOfDumps()) {
        std::fputs("quillnet: the process could not be kept out of core dumps\n", stderr);
    }
    const int status = RunQuillnet(argc, argv);
    // A password or token whose keyring store waits for an unlock prompt is still stored.
    FlushProcessSecretVault();
    return status;
}
