#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace kvtx {

// Runs a blocking call that has no time limit of its own (a host-name lookup) on a thread of its
// own and waits for it at most `timeout`. When the time is up the caller goes on without the
// result: the call is abandoned, finishes by itself later and hands its result to `discard`
// (which frees what the result owns). The abandoned thread touches nothing but its own shared
// state, so it may outlive the caller and even the caller's object.
//
// Returns the result, or nothing when the call was abandoned. If no thread can be started the
// call runs on the caller's thread, without a limit, as it would have without this helper.
template <typename Result>
[[nodiscard]] std::optional<Result> callWithDeadline(std::function<Result()> work,
                                                     std::function<void(Result&)> discard,
                                                     std::chrono::milliseconds timeout)
{
    struct State
    {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result; // set by the worker unless abandoned first
        bool abandoned = false;
        std::function<void(Result&)> discard;
    };
    auto state = std::make_shared<State>();
    state->discard = std::move(discard);

    auto run = [state](std::function<Result()> call) {
        Result r = call();
        std::unique_lock lock(state->mutex);
        if (state->abandoned) {
            lock.unlock();
            if (state->discard)
                state->discard(r);
            return;
        }
        state->result = std::move(r);
        state->done.notify_all();
    };
    try {
        std::thread(run, work).detach();
    } catch (const std::system_error&) {
        return work();
    }

    std::unique_lock lock(state->mutex);
    if (!state->done.wait_for(lock, timeout, [&state] { return state->result.has_value(); })) {
        state->abandoned = true;
        return std::nullopt;
    }
    return std::move(state->result);
}

} // namespace kvtx
