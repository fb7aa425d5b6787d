#include "core/SecretStore.h"
#include "ui/QuillnetApp.h"

int main(int argc, char** argv) {
    const int status = RunQuillnet(argc, argv);
    // A password or token whose keyring store waits for an unlock prompt is still stored.
    FlushProcessSecretVault();
    return status;
}
