// quillnet-install-update INSTALLER SIGNATURE [ARGUMENT...]
//
// The privileged step of an update, started by pkexec once an administrator authorised it. The
// downloaded installer and its signature are files of the user, who may change them at any
// time, also while the authorisation is asked for. So this program, as root:
//   1. copies the installer into a new 0700 folder under /var/lib/quillnet/updates (root's);
//   2. reads the update key from /etc/quillnet/deployment.conf (root's, not writable by others);
//   3. verifies the Ed25519 signature over the bytes of that copy;
//   4. runs that copy with the arguments, in place of itself.
// Nothing the user can write is run or trusted after the check. Earlier copies are removed at
// each start. Exit status 125 when nothing was run (the reason on stderr); otherwise the
// installer's own.
//
// QUILLNET_INSTALL_ROOT names another root folder for both places (tests); pkexec starts programs
// with a fixed environment, so no caller can set it.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kNotRun = 125;
constexpr size_t kMaxInstaller = 256u * 1024u * 1024u;
constexpr size_t kMaxSignatureFile = 4096;
constexpr size_t kMaxDeploymentFile = 64u * 1024u;

int Fail(const std::string& why) {
    std::fprintf(stderr, "quillnet-install-update: the installer was not run: %s\n", why.c_str());
    return kNotRun;
}

std::string Root() {
    const char* root = std::getenv("QUILLNET_INSTALL_ROOT");
    return root != nullptr ? std::string(root) : std::string();
}

// Reads at most `limit` bytes of the regular file open as `fd`; no value when it is larger.
std::optional<std::string> ReadAll(int fd, size_t limit) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit) {
        return std::nullopt;
    }
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
        if (data.size() > limit) {
            return std::nullopt;
        }
    }
    return data;
}

std::optional<std::string> ReadFile(const std::string& path, size_t limit, bool followLinks) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        return std::nullopt;
    }
    auto data = ReadAll(fd, limit);
    close(fd);
    return data;
}

std::string Trim(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

std::optional<std::string> DecodeBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        ++padding;
    }
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

// The raw 32-byte Ed25519 key of the deployment file's UpdatePublicKey (bare or DER
// SubjectPublicKeyInfo, base64). The file must be root's and writable by nobody else.
std::optional<std::string> UpdateKey(const std::string& path, std::string& why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        why = "the deployment file " + path + " cannot be read";
        return std::nullopt;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        why = "the deployment file " + path + " may be changed by others";
        return std::nullopt;
    }
    const auto text = ReadAll(fd, kMaxDeploymentFile);
    close(fd);
    if (!text) {
        why = "the deployment file " + path + " cannot be read";
        return std::nullopt;
    }
    bool inSection = false;
    size_t pos = 0;
    while (pos <= text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) {
            end = text->size();
        }
        std::string line = Trim(text->substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            inSection = line == "[Deployment]";
            continue;
        }
        const size_t eq = line.find('=');
        if (!inSection || eq == std::string::npos || Trim(line.substr(0, eq)) != "UpdatePublicKey") {
            continue;
        }
        std::string value = line.substr(eq + 1);
        for (size_t i = 1; i < value.size(); ++i) {
            if (value[i] == ';' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
                value.resize(i);
                break;
            }
        }
        value = Trim(value);
        const auto key = DecodeBase64(value);
        static const std::string kSpkiPrefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
        if (key && key->size() == 32) {
            return key;
        }
        if (key && key->size() == 44 && key->compare(0, 12, kSpkiPrefix) == 0) {
            return key->substr(12);
        }
        why = value.empty() ? "no update key is configured" : "the update key is not valid";
        return std::nullopt;
    }
    why = "no update key is configured";
    return std::nullopt;
}

std::optional<std::string> DecodeSignature(const std::string& file) {
    if (file.size() == 64) {
        return file;
    }
    auto decoded = DecodeBase64(Trim(file));
    if (decoded && decoded->size() == 64) {
        return decoded;
    }
    return std::nullopt;
}

bool Verify(const std::string& data, const std::string& signature, const std::string& rawKey) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(rawKey.data()),
                                    rawKey.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(),
                            reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Makes `path` (and its parents) as folders of root that nobody else may write; false when one
// exists in another shape.
bool PrivateFolder(const std::string& path) {
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        const std::string part = pos == std::string::npos ? path : path.substr(0, pos);
        if (mkdir(part.c_str(), pos == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST) {
            return false;
        }
        if (pos == std::string::npos) {
            break;
        }
    }
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void RemoveTree(const std::string& path) {
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                const std::string child = path + "/" + name;
                struct stat st {};
                if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    RemoveTree(child);
                } else {
                    unlink(child.c_str());
                }
            }
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

// Removes the copies of earlier runs (their installers ended or run from open files).
void RemoveEarlierCopies(const std::string& folder) {
    if (DIR* dir = opendir(folder.c_str())) {
        std::vector<std::string> old;
        while (const dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, "update-", 7) == 0) {
                old.push_back(folder + "/" + entry->d_name);
            }
        }
        closedir(dir);
        for (const auto& path : old) {
            RemoveTree(path);
        }
    }
}

bool WriteNew(const std::string& path, const std::string& data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        return false;
    }
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(fd);
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return fsync(fd) == 0 && close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argv[1][0] != '/' || argv[2][0] != '/') {
        std::fprintf(stderr, "Usage: quillnet-install-update INSTALLER SIGNATURE [ARGUMENT...]\n"
                             "(absolute paths; started by pkexec)\n");
        return kNotRun;
    }
    umask(077);
    const std::string root = Root();
    const std::string folder = root + "/var/lib/quillnet/updates";
    // Both files are read at once: what the user changes later reaches nothing.
    const auto installer = ReadFile(argv[1], kMaxInstaller, true);
    if (!installer) {
        return Fail(std::string("the installer ") + argv[1] + " cannot be read");
    }
    const auto signatureFile = ReadFile(argv[2], kMaxSignatureFile, true);
    const auto signature = signatureFile ? DecodeSignature(*signatureFile) : std::nullopt;
    if (!signature) {
        return Fail("its signature is missing");
    }
    if (!PrivateFolder(folder)) {
        return Fail(folder + " is not a private folder of root");
    }
    RemoveEarlierCopies(folder);
    std::string staged = folder + "/update-XXXXXX";
    if (mkdtemp(staged.data()) == nullptr) {
        return Fail(folder + " takes no new copy");
    }
    const std::string copy = staged + "/setup";
    if (!WriteNew(copy, *installer)) {
        RemoveTree(staged);
        return Fail("the copy could not be written");
    }
    // The check is made on the bytes of the copy that will run, read back from root's folder.
    std::string why;
    const auto key = UpdateKey(root + "/etc/quillnet/deployment.conf", why);
    const auto copied = ReadFile(copy, kMaxInstaller, false);
    if (!key) {
        RemoveTree(staged);
        return Fail(why);
    }
    if (!copied || !Verify(*copied, *signature, *key)) {
        RemoveTree(staged);
        return Fail("its signature does not match");
    }
    std::vector<char*> arguments{const_cast<char*>(copy.c_str())};
    for (int i = 3; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    execv(copy.c_str(), arguments.data());
    const int error = errno;
    RemoveTree(staged);
    return Fail(std::string("the copy could not be started: ") + std::strerror(error));
}
