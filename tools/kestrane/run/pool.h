// The workers of a run: items worked on several threads, readied in
// batches by one thread at a time.
#ifndef KESTRANE_TOOLS_RUN_POOL_H
#define KESTRANE_TOOLS_RUN_POOL_H

#include <cstddef>
#include <functional>

namespace kestrane_tool {

// Runs work(i) for every item on up to threads threads, taking no new item
// once interrupted. Items become workable in batches: prepare(from, settle)
// readies the items from `from` on and returns where it stopped; one
// thread at a time prepares, while the others go on with what is ready.
// settle() waits, for prepare, until every item before `from` has been
// worked.
void RunPool(std::size_t count, unsigned threads,
             const std::function<std::size_t(std::size_t, const std::function<void()>&)>& prepare,
             const std::function<void(std::size_t)>& work);

}  // namespace kestrane_tool

#endif
