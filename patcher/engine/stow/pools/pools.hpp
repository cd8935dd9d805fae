#pragma once
// Picks the pool for a base path: a directory (or "/dev/null") gives an FsPool,
// a ".zip" file a ZipPool, any other single file an FsPool that serves that
// file for every index.
#include <memory>
#include <string>

#include "stow/container/container.hpp"
#include "stow/pool.hpp"

namespace pelto::pools {

Result<std::unique_ptr<stow::Pool>> New(std::shared_ptr<const container::Container> c, const std::string& basePath);

}  // namespace pelto::pools
