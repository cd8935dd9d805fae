#include "install/sidecar.hpp"

#include "support/utf8.hpp"

namespace corvantis {

std::vector<std::string> sidecar_apply_args(const std::filesystem::path& target, const std::filesystem::path& patch,
                                            const std::filesystem::path& output) {
    return {"apply", utf8::sanitize(target.native()), utf8::sanitize(patch.native()),
            utf8::sanitize(output.native())};
}

std::vector<std::string> sidecar_verify_args(const std::filesystem::path& dir, const std::filesystem::path& signature) {
    return {"verify", utf8::sanitize(dir.native()), utf8::sanitize(signature.native())};
}

}  // namespace corvantis
