#pragma once
// Runs tasks side by side and answers the first failure.
#include <functional>
#include <vector>

#include "pelto/core/context.hpp"
#include "pelto/core/error.hpp"

namespace pelto::taskgroup {

using Task = std::function<Result<>()>;

// Starts every task at once, each on its own thread. A failure reads "task N: "
// (N counting from 1) and its text; the first one received is the answer, as is
// cancellation of ctx. Before answering a failure, `on_fail` runs so that the
// other tasks can be unblocked; Do then waits for them, so nothing they use
// outlives the call.
Result<> Do(const Context& ctx, std::vector<Task> tasks, const std::function<void()>& on_fail = {});

}  // namespace pelto::taskgroup
