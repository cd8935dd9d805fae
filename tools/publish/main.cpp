// publish: turns a folder into a release on a static content tree.
//
//   publish --key PEM --sku S --version V --channel C [--min-launcher-version M]
//           [--entrypoint E] [--chunk-size N] [--prev P [--slice-size N]] [--public]
//           [--display-name NAME] SRC OUT
//
// Writes, below OUT:
//   chunks/xx/rest.zst             each distinct chunk, Zstandard-compressed, named by the
//                                  SHA-256 of its uncompressed bytes
//   sigs/S/V.pws                   the build's signature (corvantis-patcher sign)
//   releases/S/V/manifest.json     the release manifest, with the signature pinned
//   releases/S/V/manifest.json.sig the manifest's Ed25519 signature: 128 hex + LF
//   channels.json                  {sku: {channel: release}} as the backend answers it; the
//                                  devserver names the product's entitlement after the
//                                  release's "displayName" (--display-name)
//
// With --prev P (a version published before into the same OUT), the release is also an
// update from P: corvantis-patcher diffs P's signature against SRC, and the patch is
// cut into slices of --slice-size bytes (default 4 MiB):
//   patches/S/P_V/{index}.slice    the patch's bytes, in order
//   patches/S/P_V.slices.json      the slice list with each slice's SHA-256
// and the manifest names P as `prev_version` and pins the whole patch's SHA-256
// (`patch_pwr_sha256`). The build signature stays the one `sign` wrote, so each
// version has one pinned .pws.
//
// A clean install can only make regular files and the folders that hold them, so a
// tree with a symbolic link or an empty folder is refused: the installed tree would
// never match its own signature.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace fs = std::filesystem;
using corvantis::json::Value;

namespace {

struct Options {
    std::string key, sku, version, channel, min_launcher = "", entrypoint, display_name;
    std::uint64_t chunk_size = 1 << 20;
    std::string prev;
    std::uint64_t slice_size = 4 << 20;
    bool is_public = false;
    fs::path src, out;
};

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "publish: " << message << "\n";
    std::exit(1);
}

[[noreturn]] void usage() {
    std::cerr << "usage: publish --key PEM --sku S --version V --channel C [--min-launcher-version M]\n"
                 "               [--entrypoint E] [--chunk-size N] [--prev P [--slice-size N]] [--public]\n"
                 "               [--display-name NAME] SRC OUT\n";
    std::exit(2);
}

std::uint64_t positive(const std::string& text) {
    std::uint64_t n = 0;
    try {
        n = std::stoull(text);
    } catch (...) {
        usage();
    }
    if (n == 0) usage();
    return n;
}

Options parse_args(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--key") o.key = value();
        else if (a == "--sku") o.sku = value();
        else if (a == "--version") o.version = value();
        else if (a == "--channel") o.channel = value();
        else if (a == "--min-launcher-version") o.min_launcher = value();
        else if (a == "--entrypoint") o.entrypoint = value();
        else if (a == "--chunk-size") o.chunk_size = positive(value());
        else if (a == "--prev") o.prev = value();
        else if (a == "--slice-size") o.slice_size = positive(value());
        else if (a == "--public") o.is_public = true;
        else if (a == "--display-name") o.display_name = value();
        else if (a.starts_with("--")) usage();
        else positional.push_back(a);
    }
    if (positional.size() != 2 || o.key.empty() || o.sku.empty() || o.version.empty() || o.channel.empty()) usage();
    if (o.prev == o.version) fail("a release cannot be an update from itself: " + o.prev);
    // Names end up as path segments of the content tree and of its URLs.
    std::vector<std::string> names{o.sku, o.version, o.channel};
    if (!o.prev.empty()) names.push_back(o.prev);
    for (const auto& name : names) {
        if (name == "." || name == ".." || name.find_first_of("/\\?#%") != std::string::npos)
            fail("not a plain name: " + name);
    }
    o.src = positional[0];
    o.out = positional[1];
    return o;
}

struct SourceFile {
    std::string rel;  // "/"-separated
    fs::path full;
    std::uint64_t size = 0;
};

std::vector<SourceFile> walk(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) fail("not a folder: " + root.string());
    std::vector<SourceFile> files;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto status = it->symlink_status();
        const auto rel = fs::relative(it->path(), root).generic_string();
        if (fs::is_symlink(status)) fail("symbolic links cannot be installed: " + rel);
        if (fs::is_directory(status)) {
            if (fs::is_empty(it->path())) fail("empty folders cannot be installed: " + rel);
        } else if (fs::is_regular_file(status)) {
            files.push_back({rel, it->path(), static_cast<std::uint64_t>(fs::file_size(it->path()))});
        } else {
            fail("not a regular file: " + rel);
        }
    }
    if (ec) fail("walk " + root.string() + ": " + ec.message());
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
    return files;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    if (auto written = corvantis::fs::write_file(path, bytes); !written)
        fail("write " + path.string() + ": " + written.error().message());
}

// Stores one chunk unless the tree has it already; answers its hash.
std::string store_chunk(const fs::path& out, std::string_view data) {
    const auto hash = corvantis::crypto::sha256_hex(data);
    const auto path = out / "chunks" / hash.substr(0, 2) / (hash.substr(2) + ".zst");
    if (fs::exists(path)) return hash;
    std::string packed(ZSTD_compressBound(data.size()), '\0');
    const auto n = ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) fail(std::string("zstd: ") + ZSTD_getErrorName(n));
    packed.resize(n);
    // Written under a temporary name first, so a reader never sees half a chunk.
    const auto tmp = corvantis::fs::with_suffix(path, ".tmp");
    write_bytes(tmp, packed);
    fs::rename(tmp, path);
    return hash;
}

Value chunk_file(const fs::path& out, const SourceFile& file, std::uint64_t chunk_size) {
    std::ifstream in(file.full, std::ios::binary);
    if (!in) fail("open " + file.full.string());
    Value chunks = Value::array();
    std::string buffer(chunk_size, '\0');
    std::uint64_t seen = 0;
    while (seen < file.size) {
        in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk_size, file.size - seen)));
        const auto got = static_cast<std::uint64_t>(in.gcount());
        if (got == 0) fail("read " + file.full.string() + ": file changed while publishing");
        const std::string_view data(buffer.data(), got);
        Value chunk = Value::object();
        chunk["hash"] = store_chunk(out, data);
        chunk["size"] = got;
        chunks.push_back(std::move(chunk));
        seen += got;
    }
    Value entry = Value::object();
    entry["path"] = file.rel;
    entry["size"] = file.size;
    entry["chunks"] = std::move(chunks);
    return entry;
}

// Runs corvantis-patcher with `args`; its error line passes through on our stderr.
void run_patcher(const std::vector<std::string>& args) {
    const std::string patcher = CORVANTIS_PATCHER_BIN;
    std::vector<char*> argv{const_cast<char*>(patcher.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) fail("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
        execv(patcher.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("corvantis-patcher " + args.front() + " failed");
}

fs::path prev_signature(const Options& o) { return o.out / "sigs" / o.sku / (o.prev + ".pws"); }

// The update from `o.prev`: the patch from its signature to the new tree, cut into
// slices with their list. Answers the patch's SHA-256 (bare hex).
std::string publish_patch(const Options& o) {
    const auto old_pws = prev_signature(o);
    std::string work = (fs::temp_directory_path() / "publish-patch-XXXXXX").string();
    if (mkdtemp(work.data()) == nullptr) fail("mkdtemp: " + std::string(std::strerror(errno)));
    const fs::path pwr = fs::path(work) / "patch.pwr";
    run_patcher({"diff", fs::absolute(old_pws).string(), fs::absolute(o.src).string(), pwr.string(),
                 (fs::path(work) / "new.pws").string()});

    const std::string name = o.prev + "_" + o.version;
    const auto slice_dir = o.out / "patches" / o.sku / name;
    fs::remove_all(slice_dir);
    std::ifstream in(pwr, std::ios::binary);
    if (!in) fail("open " + pwr.string());
    corvantis::crypto::Sha256 whole;
    Value slices = Value::array();
    std::string buffer(o.slice_size, '\0');
    std::uint64_t offset = 0;
    for (std::uint32_t index = 0;; ++index) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        const std::string_view data(buffer.data(), got);
        whole.update(corvantis::crypto::as_bytes(data));
        write_bytes(slice_dir / (std::to_string(index) + ".slice"), data);
        Value slice = Value::object();
        slice["index"] = index;
        slice["offset"] = offset;
        slice["size"] = static_cast<std::uint64_t>(got);
        slice["hash"] = "sha256:" + corvantis::crypto::sha256_hex(data);
        slices.push_back(std::move(slice));
        offset += got;
    }
    fs::remove_all(work);
    const std::string digest = whole.finish_hex();
    Value list = Value::object();
    list["from_version"] = o.prev;
    list["to_version"] = o.version;
    list["pwr_total_size"] = offset;
    list["pwr_hash"] = "sha256:" + digest;
    list["slice_size"] = o.slice_size;
    list["hash_algo"] = "sha256";
    list["slices"] = std::move(slices);
    write_bytes(o.out / "patches" / o.sku / (name + ".slices.json"), corvantis::json::write_pretty(list) + "\n");
    return digest;
}

std::string sign_ed25519(const std::string& key_path, std::string_view message) {
    FILE* f = std::fopen(key_path.c_str(), "r");
    if (!f) fail("open key " + key_path + ": " + std::strerror(errno));
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) fail("not an Ed25519 private key: " + key_path);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::uint8_t sig[64];
    std::size_t sig_len = sizeof sig;
    const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok || sig_len != 64) fail("signing failed");
    return corvantis::crypto::hex_encode(corvantis::crypto::ByteView(sig, sig_len));
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_args(argc, argv);
    if (!o.prev.empty() && !fs::is_regular_file(prev_signature(o)))
        fail("no signature of " + o.prev + " at " + prev_signature(o).string());
    const auto files = walk(o.src);
    if (!o.entrypoint.empty()) {
        // The launcher reads "\\" and "/" alike and ignores "." components.
        std::string wanted;
        for (const auto& part : corvantis::fs::check_relative_path(o.entrypoint).value_or(std::vector<std::string>{}))
            wanted += (wanted.empty() ? "" : "/") + part;
        const bool present = !wanted.empty() && std::any_of(files.begin(), files.end(),
                                                             [&](const auto& f) { return f.rel == wanted; });
        if (!present) fail("entry point is not a file of the tree: " + o.entrypoint);
    }

    Value file_list = Value::array();
    std::uint64_t total = 0;
    for (const auto& file : files) {
        file_list.push_back(chunk_file(o.out, file, o.chunk_size));
        total += file.size;
    }

    const auto pws = o.out / "sigs" / o.sku / (o.version + ".pws");
    fs::create_directories(pws.parent_path());
    run_patcher({"sign", fs::absolute(o.src).string(), fs::absolute(pws).string()});
    const auto pws_bytes = corvantis::fs::read_file(pws);
    if (!pws_bytes) fail("read " + pws.string());

    const auto created = corvantis::time::format_rfc3339_z(corvantis::time::now());
    Value manifest = Value::object();
    manifest["sku"] = o.sku;
    manifest["version"] = o.version;
    manifest["min_launcher_version"] = o.min_launcher;
    manifest["build_id"] = o.sku + "-" + o.version;
    manifest["created_at"] = created;
    manifest["total_size"] = total;
    manifest["chunk_hash_algo"] = "sha256";
    if (!o.prev.empty()) manifest["prev_version"] = o.prev;
    if (!o.entrypoint.empty()) manifest["entrypoint"] = o.entrypoint;
    manifest["pelto_sig_sha256"] = corvantis::crypto::sha256_hex(*pws_bytes);
    if (!o.prev.empty()) manifest["patch_pwr_sha256"] = publish_patch(o);
    manifest["files"] = std::move(file_list);
    const auto manifest_text = corvantis::json::write_pretty(manifest) + "\n";

    const std::string manifest_rel = "releases/" + o.sku + "/" + o.version + "/manifest.json";
    write_bytes(o.out / manifest_rel, manifest_text);
    write_bytes(o.out / (manifest_rel + ".sig"), sign_ed25519(o.key, manifest_text) + "\n");

    // The channel now points at this release.
    const auto channels_path = o.out / "channels.json";
    Value channels = Value::object();
    if (fs::exists(channels_path)) {
        const auto text = corvantis::fs::read_file(channels_path);
        auto parsed = text ? corvantis::json::parse(*text) : std::unexpected(corvantis::json::Error{});
        if (!parsed || !parsed->is_object()) fail("unreadable " + channels_path.string());
        channels = std::move(*parsed);
    }
    Value release = Value::object();
    release["sku"] = o.sku;
    release["channel"] = o.channel;
    release["version"] = o.version;
    release["buildId"] = o.sku + "-" + o.version;
    release["manifestPath"] = manifest_rel;
    release["createdAt"] = created;
    release["isPublic"] = o.is_public;
    release["requiresLogin"] = !o.is_public;
    if (!o.display_name.empty()) release["displayName"] = o.display_name;
    channels[o.sku][o.channel] = std::move(release);
    write_bytes(channels_path, corvantis::json::write_pretty(channels) + "\n");

    std::cout << "published " << o.sku << " " << o.version << " on " << o.channel << ": " << files.size()
              << " files, " << total << " bytes\n";
    return 0;
}
