// Template bodies of base/runtime.h.
#pragma once

#include <cassert>
#include <exception>
#include <optional>

#include "base/waiter_impl.h"

namespace base {

namespace detail {

// True on a worker thread of some runtime.
bool on_runtime_worker();
// Logs an exception that left a blocking job (target "vorlacastd").
void log_blocking_exception(const char* what);

// Carries a blocking job's result through a completion signature without
// asio reading it as an error (a std::error_code result, say).
template <typename R>
struct Boxed {
  R value;
};

template <typename R, typename F>
R call_caught(F& f) {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return;
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    log_blocking_exception(e.what());
  } catch (...) {
    log_blocking_exception("unknown exception");
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

template <typename R>
asio::awaitable<R> unbox(asio::awaitable<Boxed<R>> op) {
  Boxed<R> boxed = co_await std::move(op);
  co_return std::move(boxed.value);
}

}  // namespace detail

template <typename F>
auto Runtime::spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  // Plain code, no coroutine: GCC 12 mishandles non-trivial temporaries
  // inside co_await expressions.
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<F>(std::move(f));
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this, job](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto w = std::make_shared<detail::HandlerWaiter<decltype(handler)>>(std::move(handler));
          detail::register_waiter(w, ex);
          post_blocking_impl([w, job] {
            detail::call_caught<void>(*job);
            w->complete();
          });
        },
        asio::use_awaitable);
  } else {
    return detail::unbox(asio::async_initiate<const asio::use_awaitable_t<>, void(detail::Boxed<R>)>(
        [this, job](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto w = std::make_shared<detail::HandlerWaiter<decltype(handler), detail::Boxed<R>>>(std::move(handler));
          detail::register_waiter(w, ex);
          post_blocking_impl([w, job] { w->complete(detail::Boxed<R>{detail::call_caught<R>(*job)}); });
        },
        asio::use_awaitable));
  }
}

template <typename T>
T Runtime::block_on(asio::awaitable<T> task) {
  assert(!detail::on_runtime_worker() && "block_on called on a runtime worker");
  asio::io_context ctx(1);
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { error = e; });
    ctx.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) result.emplace(std::move(v));
    });
    ctx.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace base
