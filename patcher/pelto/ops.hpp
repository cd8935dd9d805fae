#pragma once
// The wrapper operations behind the four subcommands of corvantis-patcher. Each
// one is a fixed sequence of engine calls over named files; every step that can
// fail wraps its error with a short text naming the step.
#include <string>

#include "pelto/core/context.hpp"
#include "pelto/core/error.hpp"

namespace pelto {

// Writes the signature of the tree at dir_path to sig_out_path.
Result<> Sign(const Context& ctx, const std::string& dir_path, const std::string& sig_out_path);

// Checks the tree at dir_path against the signature at sig_path; the first
// difference found is the error.
Result<> Verify(const Context& ctx, const std::string& dir_path, const std::string& sig_path);

// Writes a patch from the old tree (known by its signature) to the tree at
// new_dir_path, and the new tree's signature.
Result<> Diff(const Context& ctx, const std::string& old_sig_path, const std::string& new_dir_path,
              const std::string& patch_out_path, const std::string& new_sig_out_path);

// Rebuilds the new tree of a patch from target_dir into out_dir.
Result<> Apply(const Context& ctx, const std::string& target_dir, const std::string& patch_path,
               const std::string& out_dir);

}  // namespace pelto
