#include "vantrel/api/keys/prekeys.hpp"

#include "session/static_slot.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/keys/watch_state.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

std::uint64_t account_now_secs(const Session& session) { return session_now_secs(session); }

detail::StaticSlot<PrekeyStepHook>& step_hook() {
  static detail::StaticSlot<PrekeyStepHook> slot;
  return slot;
}
void run_step_hook(std::string_view step) {
  if (const PrekeyStepHook hook = step_hook().get()) hook(step);
}

}  // namespace

void set_prekey_step_hook(PrekeyStepHook hook) { step_hook().set(std::move(hook)); }

PrekeyIdLists prekey_id_lists(const crypto::DeviceKeySet& keys) {
  PrekeyIdLists out;
  out.signed_ids.push_back(keys.signed_prekey.id);
  for (const auto& k : keys.retained_signed_prekeys) out.signed_ids.push_back(k.id);
  out.kem_ids.push_back(keys.kem_prekey.id);
  for (const auto& k : keys.retained_kem_prekeys) out.kem_ids.push_back(k.id);
  return out;
}

std::optional<std::chrono::seconds> prekey_check_interval(const Session& session) {
  if (!session.watch) return std::nullopt;
  return session.watch->prekey_interval;
}

KindResult<bool> rotate_prekeys_if_due(Account& account, std::uint64_t now) {
  const PrekeyIdLists before = prekey_id_lists(account.device_keys);
  if (crypto::rotate_prekeys_if_due(account.device_keys, now)) {
    return std::unexpected(ErrorKind::CryptoFailed);
  }
  if (prekey_id_lists(account.device_keys) == before) return false;
  if (auto saved = store_own_device_record(account); !saved) return std::unexpected(saved.error());
  VANTREL_EVENT(rt::log::Level::Info, kKeysLogTarget, "prekeys_rotated");
  return true;
}

PrekeyIds current_prekey_ids(const Account& account) {
  return PrekeyIds{account.device_keys.signed_prekey.id, account.device_keys.kem_prekey.id};
}

KindResult<crypto::DeviceKeySet> copy_device_key_set(const Account& account) {
  auto bytes = crypto::encode_device_secrets(account.device_keys);
  if (!bytes) return std::unexpected(ErrorKind::CryptoFailed);
  auto copy = crypto::decode_device_secrets(proto::ByteView(bytes->data(), bytes->size()));
  if (!copy) return std::unexpected(ErrorKind::CryptoFailed);
  return std::move(*copy);
}

KindResult<PrekeyUpload> prepare_prekey_upload(const Account& account, std::uint64_t now) {
  if (!account_registered_flag(account)) return std::unexpected(ErrorKind::NotRegistered);
  if (!account.identity_key) return std::unexpected(ErrorKind::CryptoFailed);
  if (!account.directory_layer || !account.directory_layer->client) {
    return std::unexpected(ErrorKind::NotInitialized);
  }
  const proto::Digest32 digest = own_user_fp_digest(account);
  auto bundle = crypto::sign_prekey_bundle(account.device_keys, digest, now);
  if (!bundle) return std::unexpected(ErrorKind::CryptoFailed);
  auto keys = copy_device_key_set(account);
  if (!keys) return std::unexpected(keys.error());
  return PrekeyUpload{std::move(*bundle), account.directory_layer->client->get(), std::move(*keys)};
}

rt::awaitable<mail::StoreJobResult<void>> mark_prekeys_published_job(mail::StoreJobContext ctx,
                                                                     PrekeyIds ids) {
  return mail::run_store_job(
      std::move(ctx),
      [ids](mail::MailState&, store::Store& store,
            const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
        const auto storage = [](store::StoreError e) {
          return std::unexpected(mail::DeliveryError{mail::delivery_error::Storage{std::move(e)}});
        };
        auto record = records::load_key_maintenance(store);
        if (!record) return storage(record.error());
        record->published_prekeys = ids;
        if (auto saved = records::save_key_maintenance(store, *record); !saved) {
          return storage(saved.error());
        }
        return {};
      });
}

rt::awaitable<KindResult<void>> prekey_pass(PrekeyHolder& holder, PrekeyTaskState& state) {
  using Result = KindResult<void>;
  SessionHandle session = holder.session();
  std::shared_ptr<AccountHolder> accounts = holder.account();
  if (!session || !session->engine || !accounts) {
    co_return Result(std::unexpected(ErrorKind::NotInitialized));
  }
  run_step_hook("begin");
  const mail::EngineHandle& engine = session->engine->engine();
  const std::uint64_t now = account_now_secs(*session);

  PrekeyIds current{};
  std::optional<crypto::DeviceKeySet> handover;
  PrekeyIdLists lists;
  {
    auto guard = co_await accounts->lock();
    if (!guard->has_value()) co_return Result(std::unexpected(ErrorKind::NotInitialized));
    Account& account = **guard;
    if (!state.saved) state.saved = state.in_engine = prekey_id_lists(account.device_keys);
    auto rotated = rotate_prekeys_if_due(account, now);
    lists = prekey_id_lists(account.device_keys);
    if (rotated && *rotated) state.saved = lists;
    if (!rotated) co_return Result(std::unexpected(rotated.error()));
    // A set whose save failed on an earlier pass is saved first, before anything else.
    if (lists != *state.saved) {
      if (auto saved = store_own_device_record(account); !saved) {
        co_return Result(std::unexpected(saved.error()));
      }
      state.saved = lists;
    }
    if (lists != *state.in_engine) {
      auto copy = copy_device_key_set(account);
      if (!copy) co_return Result(std::unexpected(copy.error()));
      handover.emplace(std::move(*copy));
    }
    current = current_prekey_ids(account);
  }
  if (handover) {
    auto swapped = co_await mail::engine_set_device_keys(
        *engine, std::make_shared<const crypto::DeviceKeySet>(std::move(*handover)));
    if (!swapped) co_return Result(std::unexpected(session_error_kind(swapped.error())));
    state.in_engine = lists;
  }
  run_step_hook("kept");

  auto published = co_await records::key_maintenance_load_job(mail::engine_job_context(engine));
  if (!published.outcome) {
    co_return Result(std::unexpected(session_error_kind(published.outcome.error())));
  }
  if (published.outcome->published_prekeys == current) co_return Result{};

  std::optional<PrekeyUpload> upload;
  {
    auto guard = co_await accounts->lock();
    if (!guard->has_value()) co_return Result(std::unexpected(ErrorKind::NotInitialized));
    auto prepared = prepare_prekey_upload(**guard, now);
    if (!prepared) {
      if (prepared.error() == ErrorKind::NotRegistered) co_return Result{};
      co_return Result(std::unexpected(prepared.error()));
    }
    upload.emplace(std::move(*prepared));
  }
  const PrekeyIds sent{upload->bundle.signed_prekey_id, upload->bundle.kem_prekey_id};
  auto uploaded = co_await net::upload_prekeys(
      upload->client, upload->bundle,
      net::SigningIdentity{upload->keys.identity, crypto::device_id(upload->keys)});
  if (!uploaded) co_return Result(std::unexpected(net::directory_error_kind(uploaded.error())));
  auto marked = co_await mark_prekeys_published_job(mail::engine_job_context(engine), sent);
  if (!marked.outcome)
    co_return Result(std::unexpected(session_error_kind(marked.outcome.error())));
  VANTREL_EVENT(rt::log::Level::Info, kKeysLogTarget, "prekeys_published");
  co_return Result{};
}

rt::awaitable<void> prekey_upload_task(std::chrono::seconds interval,
                                       std::shared_ptr<PrekeyHolder> holder) {
  PrekeyTaskState state;
  for (;;) {
    auto pass = co_await prekey_pass(*holder, state);
    if (!pass) {
      if (pass.error() == ErrorKind::NotInitialized) co_return;
      VANTREL_EVENT(rt::log::Level::Info, kKeysLogTarget, "prekey_check_failed",
                    rt::log::code(pass.error()));
    }
    co_await rt::sleep(interval);
  }
}

}  // namespace vantrel::api
