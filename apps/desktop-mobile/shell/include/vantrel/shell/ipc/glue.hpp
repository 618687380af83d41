#pragma once
// The glue between an invocation and a command's body: one input descriptor per parameter of
// the body, in parameter order, then the body.
//
//   registry.add("contacts_block",
//                inline_command(state<ContactsHandle>("h"), arg<std::string>("userId"),
//                               [](ContactsHandle& h, std::string user_id) { ... }));
//
// The inputs are read one after another; the first that fails answers the invocation with its
// text and the body does not run. The body's result is the reply: void answers null, a value its
// JSON, an optional null when absent, a std::expected its value or its error's {code, message},
// crypto::SecretBytes the bytes as they are. `glue_command` and `inline_command` run on the
// calling (main) thread; `async_command` makes the factory of a task that reads the inputs on a
// worker, awaits the body (a coroutine, or a plain function run on the worker) and answers;
// `glue_task_command` reads the inputs on the calling thread and awaits the body in a task of
// its own. The glue logs nothing.
//
// A secret argument (a password, a PIN, a recovery phrase or its words) is read as
// crypto::SecretBytes, or an optional or a list of them (secret_args.hpp): read straight from the
// parsed body, whose texts are wiped, and moved from slot to body as its buffer, so no plain
// string holds it on the way; a short std::string would keep its bytes in every object it was
// moved from, in frames and tuples the glue releases unwiped.

#include <concepts>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/handler.hpp"
#include "vantrel/shell/ipc/invocation.hpp"
#include "vantrel/shell/ipc/reply.hpp"

namespace vantrel::shell {

// The calling window, for the bodies that act on it.
struct CallingWindow {
  std::string_view label;
};

template <class T>
struct StateInput {
  std::string_view key;
};
struct AppInput {};
struct WindowInput {};
template <class T>
struct ArgInput {
  std::string_view key;
};
template <class T>
struct OptArgInput {
  std::string_view key;
};

// A managed state by its type, under the parameter name `key` (for the failure text).
template <class T>
StateInput<T> state(std::string_view key) {
  return {key};
}
inline AppInput app() { return {}; }
inline WindowInput window() { return {}; }
template <class T>
ArgInput<T> arg(std::string_view key) {
  return {key};
}
template <class T>
OptArgInput<T> opt_arg(std::string_view key) {
  return {key};
}

// "state not managed for field `key` on command `name`".
std::string state_failure_text(std::string_view key, std::string_view command);
// The calling webview is not its window's own.
std::string_view not_window_webview_text();

namespace glue_detail {

// A reference input carried through the tuple of read values.
template <class T>
struct Ref {
  T* p;
};

template <class I>
struct InputValue;
template <class T>
struct InputValue<StateInput<T>> {
  using type = Ref<T>;
};
template <>
struct InputValue<AppInput> {
  using type = Ref<App>;
};
template <>
struct InputValue<WindowInput> {
  using type = CallingWindow;
};
template <class T>
struct InputValue<ArgInput<T>> {
  using type = T;
};
template <class T>
struct InputValue<OptArgInput<T>> {
  using type = std::optional<T>;
};
template <class I>
using input_value_t = typename InputValue<I>::type;

template <class... In>
using Values = std::tuple<std::optional<input_value_t<In>>...>;

// Each input is read straight into its slot of the values; one that fails answers the
// invocation with its text and returns false.
template <class T>
bool read_input(Invocation& inv, const StateInput<T>& in, std::optional<Ref<T>>& out) {
  T* s = inv.states() != nullptr ? inv.states()->template find<T>() : nullptr;
  if (s == nullptr) {
    answer_direct(inv, state_failure_text(in.key, inv.command()));
    return false;
  }
  out.emplace(Ref<T>{s});
  return true;
}
inline bool read_input(Invocation& inv, const AppInput&, std::optional<Ref<App>>& out) {
  if (inv.app() == nullptr) {
    answer_direct(inv, state_failure_text("app", inv.command()));
    return false;
  }
  out.emplace(Ref<App>{inv.app()});
  return true;
}
inline bool read_input(Invocation& inv, const WindowInput&, std::optional<CallingWindow>& out) {
  if (!inv.caller().webview_is_window()) {
    answer_direct(inv, std::string(not_window_webview_text()));
    return false;
  }
  out.emplace(CallingWindow{inv.caller().window});
  return true;
}
template <class T>
bool read_input(Invocation& inv, const ArgInput<T>& in, std::optional<T>& out) {
  if (inv.read_into(in.key, out)) return true;
  answer_direct(inv, std::move(inv.read<T>(in.key).error()));
  return false;
}
template <class T>
bool read_input(Invocation& inv, const OptArgInput<T>& in, std::optional<std::optional<T>>& out) {
  if (inv.read_optional_into(in.key, out)) return true;
  answer_direct(inv, std::move(inv.read_optional<T>(in.key).error()));
  return false;
}

// Reads the inputs in order; false (the invocation answered with the failure) at the first that
// fails.
template <class... In>
bool read_inputs(Invocation& inv, const std::tuple<In...>& inputs, Values<In...>& out) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (read_input(inv, std::get<I>(inputs), std::get<I>(out)) && ...);
  }
  (std::index_sequence_for<In...>{});
}

template <class T>
T& pass(std::optional<Ref<T>>& v) {
  return *v->p;
}
template <class T>
T&& pass(std::optional<T>& v) {
  return std::move(*v);
}

template <class Body, class... V>
decltype(auto) call_body(Body& body, std::tuple<V...>& values) {
  return std::apply([&](auto&... v) -> decltype(auto) { return body(pass(v)...); }, values);
}

template <class T>
inline constexpr bool is_expected_v = false;
template <class T, class E>
inline constexpr bool is_expected_v<std::expected<T, E>> = true;
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_awaitable_v = false;
template <class T>
inline constexpr bool is_awaitable_v<rt::awaitable<T>> = true;
template <class T>
struct awaited;
template <class T>
struct awaited<rt::awaitable<T>> {
  using type = T;
};

template <class R>
void answer_result(Invocation& inv, R&& result) {
  using D = std::remove_cvref_t<R>;
  if constexpr (is_expected_v<D>) {
    if (!result) {
      reply_error(inv, result.error());
    } else if constexpr (std::is_void_v<typename D::value_type>) {
      reply_null(inv);
    } else {
      answer_result(inv, std::move(*result));
    }
  } else if constexpr (is_optional_v<D>) {
    if (result) {
      answer_result(inv, std::move(*result));
    } else {
      reply_null(inv);
    }
  } else if constexpr (std::is_same_v<D, crypto::SecretBytes>) {
    reply_bytes(inv, std::move(result));
  } else {
    reply_value(inv, result);
  }
}

template <class Body, class... V>
void run_body(Invocation& inv, Body& body, std::tuple<V...>& values) {
  using R = decltype(call_body(body, values));
  if constexpr (std::is_void_v<R>) {
    call_body(body, values);
    reply_null(inv);
  } else {
    answer_result(inv, call_body(body, values));
  }
}

template <class Body, class... V>
rt::awaitable<void> await_body(Invocation& inv, Body& body, std::tuple<V...>& values) {
  using R = decltype(call_body(body, values));
  if constexpr (is_awaitable_v<R>) {
    using T = typename awaited<R>::type;
    auto pending = call_body(body, values);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(pending);
      reply_null(inv);
    } else {
      T r = co_await std::move(pending);
      answer_result(inv, std::move(r));
    }
  } else {
    run_body(inv, body, values);
  }
}

template <class Body, class... In>
rt::awaitable<void> async_task(Invocation inv, Body body, std::tuple<In...> inputs) {
  Values<In...> values;
  if (!read_inputs(inv, inputs, values)) co_return;
  co_await await_body(inv, body, values);
}

// The calling window's label is a view into its invocation, which has moved into the task.
template <class V>
void point_at(Invocation&, V&) {}
inline void point_at(Invocation& inv, std::optional<CallingWindow>& w) {
  if (w) w->label = inv.caller().window;
}

template <class Body, class... V>
rt::awaitable<void> glue_task(Invocation inv, Body body, std::tuple<V...> values) {
  std::apply([&](auto&... v) { (point_at(inv, v), ...); }, values);
  co_await await_body(inv, body, values);
}

// The last argument is the body, the others the inputs.
template <class... A, std::size_t... I>
auto split_inputs(std::tuple<A...>& all, std::index_sequence<I...>) {
  return std::make_tuple(std::get<I>(all)...);
}

template <Route route, class... A>
Handler make_sync(A... a) {
  auto all = std::make_tuple(std::move(a)...);
  auto inputs = split_inputs(all, std::make_index_sequence<sizeof...(A) - 1>{});
  auto body = std::get<sizeof...(A) - 1>(std::move(all));
  Handler h;
  h.route = route;
  h.run = [inputs = std::move(inputs), body = std::move(body)](Invocation&& inv) mutable {
    auto values = [&]<class... In>(const std::tuple<In...>&) { return Values<In...>{}; }(inputs);
    if (!read_inputs(inv, inputs, values)) return;
    if constexpr (route == Route::GlueTask) {
      rt::spawn(std::string(inv.command()), glue_task(std::move(inv), body, std::move(values)));
    } else {
      run_body(inv, body, values);
    }
  };
  return h;
}

}  // namespace glue_detail

// Synchronous glue: inputs, then the body, run on the calling thread.
template <class... A>
Handler glue_command(A... a) {
  return glue_detail::make_sync<Route::Glue>(std::move(a)...);
}
// The dispatcher's own rows: the same, on the inline route.
template <class... A>
Handler inline_command(A... a) {
  return glue_detail::make_sync<Route::Inline>(std::move(a)...);
}
// Glue that reads its inputs on the calling thread and runs the body in a task of its own.
template <class... A>
Handler glue_task_command(A... a) {
  return glue_detail::make_sync<Route::GlueTask>(std::move(a)...);
}

// An asynchronous command: the factory of its task, which reads the inputs, runs the body and
// answers, all on a worker.
template <class... A>
Handler async_command(A... a) {
  auto all = std::make_tuple(std::move(a)...);
  auto inputs = glue_detail::split_inputs(all, std::make_index_sequence<sizeof...(A) - 1>{});
  auto body = std::get<sizeof...(A) - 1>(std::move(all));
  Handler h;
  h.route = Route::Async;
  h.task = [inputs = std::move(inputs), body = std::move(body)](Invocation inv) {
    return glue_detail::async_task(std::move(inv), body, inputs);
  };
  return h;
}

}  // namespace vantrel::shell
