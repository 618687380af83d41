/*
 * Runs a set of service doubles inside one process and writes a deployment file that points a
 * program at them. The constructor starts the doubles the options ask for, builds the deployment
 * text from their addresses and writes it once complete. A background thread then keeps the
 * doubles' manual clocks in step with the system clock until destruction. The public class only
 * forwards to Impl, whose member order decides what outlives what.
 */
#include "vantrel/testing/local_services.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/sso_identity_providers.hpp"
#include "vantrel/testing/sso_peers.hpp"

namespace vantrel::testing {

namespace {

std::uint64_t system_unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
  // Written beside the target and then renamed over it, so a reader sees the old file or the whole
  // new one. The inner block closes the stream before the rename, and a failed write throws with
  // the old file untouched.
  const auto partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + partial);
  }
  std::filesystem::rename(partial, path);
}

// What the billing double offers with `plans`: the personal and the family plan, monthly and
// yearly, and business seats (sold by the year).
proto::PlanPriceList local_plan_prices() {
  proto::PlanPriceEntry personal;
  personal.head.tier = proto::PlanTier::Personal;
  personal.head.monthly_cents = 499;
  personal.head.yearly_monthly_cents = 399;
  personal.head.max_users = 1;
  personal.currency = proto::Currency::Eur;
  personal.monthly_minor = 499;
  // The yearly total is twelve times the yearly plan's monthly price: 12 x 399 = 4788. The family
  // plan (12 x 799 = 9588) and business (12 x 600 = 7200) keep to the same rule.
  personal.yearly_minor = 4788;
  personal.tax_inclusive = true;
  // Copied from the personal plan, so currency and tax setting carry over unless set again; a
  // field added there reaches the other two entries as well.
  proto::PlanPriceEntry family = personal;
  family.head.tier = proto::PlanTier::Family;
  family.head.monthly_cents = 999;
  family.head.yearly_monthly_cents = 799;
  family.head.max_users = 6;
  family.monthly_minor = 999;
  family.yearly_minor = 9588;
  proto::PlanPriceEntry business = personal;
  business.head.tier = proto::PlanTier::Business;
  business.head.monthly_cents = 600;
  business.head.yearly_monthly_cents = 600;
  business.head.min_seats = 3;
  business.head.max_users = 5000;
  business.head.per_seat = true;
  business.monthly_minor = 600;
  business.yearly_minor = 7200;
  business.tax_inclusive = false;
  return proto::PlanPriceList::from({personal, family, business}).value();
}

}  // namespace

std::string local_deployment_text(const std::string& directory_url, const std::string& presence_url,
                                  const std::string& relay_url) {
  // Top-level keys must precede the first table header, since TOML gives every key after a header
  // to that table. Impl searches for the exact "[endpoints]" line to insert more keys, so its
  // spelling has to match there.
  return "version = 1\n"
         "name = \"local\"\n"
         "mode = \"sovereign\"\n"
         "insecure_local_transport = true\n"
         "[endpoints]\n"
         "directory = \"" +
         directory_url +
         "\"\n"
         "presence = \"" +
         presence_url +
         "\"\n"
         "relays = [\"" +
         relay_url + "\"]\n";
}

struct LocalServices::Impl {
  // Members are built in the order they are declared below, whatever the order written here. The
  // directory's option takes seconds, its clock milliseconds.
  explicit Impl(const Options& options)
      : runtime(rt::workers(1)),
        directory(DirectoryDouble::Options{std::nullopt, options.pow_difficulty,
                                           system_unix_millis() / 1000}),
        relay(runtime.handle().io_context().get_executor(), std::nullopt, "localhost") {
    directory.clock().set_unix_millis(system_unix_millis());
    std::filesystem::create_directories(options.dir);
    deployment_path = options.dir / "deployment.toml";
    relay_ca_path = options.dir / "relay-ca.pem";
    // Overwriting lets the same folder serve several runs; copy_file would otherwise fail on the
    // certificate left by the last one.
    std::filesystem::copy_file(relay.ca_file(), relay_ca_path,
                               std::filesystem::copy_options::overwrite_existing);
    deployment_text = local_deployment_text(directory.base_url(), presence.url(), relay.url());
    if (options.organisations) {
      billing = std::make_unique<BillingDouble>();
      // Single sign-on meets the identity provider an organisation configures; the helpers
      // doing the service's side are the checkout's own.
      if (auto root = sso_checkout_dir()) {
        sso_providers = std::make_unique<SsoIdentityProviders>(*root / "testing/sso/sso_peer.py");
        billing->set_sso_providers(sso_providers->hooks());
      }
      policy = std::make_unique<PolicyDouble>(
          PolicyDouble::Options{std::nullopt, system_unix_millis() / 1000, false, true});
      const std::string endpoints = "[endpoints]\n";
      // One replacement fills two places: the software key switch lands above the header as a
      // top-level key, and the billing and policy addresses land below it as endpoints.
      deployment_text.replace(deployment_text.find(endpoints), endpoints.size(),
                              "allow_software_org_keys = true\n" + endpoints + "billing = \"" +
                                  billing->base_url() + "\"\npolicy = \"" + policy->base_url() +
                                  "\"\n");
    } else if (options.plans) {
      billing = std::make_unique<BillingDouble>();
      const std::string endpoints = "[endpoints]\n";
      deployment_text.replace(deployment_text.find(endpoints), endpoints.size(),
                              endpoints + "billing = \"" + billing->base_url() + "\"\n");
    }
    // Holds with or without organisations, since either branch above has created the billing
    // double by now. The portal table goes at the very end, where it cannot take keys from
    // [endpoints].
    if (options.plans) {
      billing->set_regional_prices(local_plan_prices());
      billing->set_paid_on_test_page(true);
      // The billing portal's sign-in address is the double's too (the page itself is not served).
      deployment_text +=
          "[portal]\nurl = \"" + billing->base_url() + "\"\ncheckout = \"embedded\"\n";
    }
    if (!options.org_domain.empty()) {
      org_addresses = std::make_unique<OrgAddressStage>(directory, options.org_domain, options.dir);
      if (!org_addresses->running()) throw std::runtime_error(org_addresses->error());
    }
    // Comes after every edit to the text, so the file and deployment_text() hold the same content.
    write_text_file(deployment_path, deployment_text);
    // Started last: if a later step threw, the members would be destroyed with this thread still
    // joinable, which ends the process. It also reads `policy` without a check for later changes,
    // so the pointer must be settled by now.
    ticker = std::thread([this] { follow_system_clock(); });
  }
  ~Impl() {
    {
      std::lock_guard lock(mutex);
      // Set under the mutex so the ticker cannot check the flag, miss the wake-up and sleep
      // through another tick.
      stopping = true;
    }
    wake.notify_all();
    // Joined before any member is destroyed, because the ticker uses the directory and policy
    // doubles.
    ticker.join();
    relay.stop();
  }

  // The directory's manual clock moves with the system clock, a tick every 200 ms.
  void follow_system_clock() {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value: false after a 200 ms timeout, which makes a tick,
    // and true once stopping is set, which ends the loop. Spurious wake-ups make no tick.
    while (!wake.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping; })) {
      directory.clock().set_unix_millis(system_unix_millis());
      if (policy) policy->shared_clock()->set_unix_millis(system_unix_millis());
    }
  }

  // Declared first so that it is destroyed last: the relay runs on its executor.
  rt::Runtime runtime;
  DirectoryDouble directory;
  PresenceDouble presence;
  RelayServer relay;
  std::unique_ptr<SsoIdentityProviders> sso_providers;  // before the double: outlives its calls
  std::unique_ptr<BillingDouble> billing;
  std::unique_ptr<PolicyDouble> policy;
  // Built on the directory double, so it is declared after it and goes away before it.
  std::unique_ptr<OrgAddressStage> org_addresses;
  std::filesystem::path deployment_path;
  std::filesystem::path relay_ca_path;
  std::string deployment_text;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread ticker;
};

LocalServices::LocalServices(Options options) : impl_(std::make_unique<Impl>(options)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
LocalServices::~LocalServices() = default;

DirectoryDouble& LocalServices::directory() { return impl_->directory; }
PresenceDouble& LocalServices::presence() { return impl_->presence; }
RelayServer& LocalServices::relay() { return impl_->relay; }
// Null unless organisations or plans were asked for; policy() needs organisations and
// org_addresses() an organisation domain.
BillingDouble* LocalServices::billing() { return impl_->billing.get(); }
PolicyDouble* LocalServices::policy() { return impl_->policy.get(); }
OrgAddressStage* LocalServices::org_addresses() { return impl_->org_addresses.get(); }
const std::filesystem::path& LocalServices::deployment_path() const {
  return impl_->deployment_path;
}
const std::filesystem::path& LocalServices::relay_ca_path() const { return impl_->relay_ca_path; }
const std::string& LocalServices::deployment_text() const { return impl_->deployment_text; }

std::vector<std::pair<std::string, std::string>> LocalServices::environment() const {
  std::vector<std::pair<std::string, std::string>> env{
      {"VANTREL_DEPLOYMENT", impl_->deployment_path.string()},
      {"SSL_CERT_FILE", impl_->relay_ca_path.string()}};
  if (impl_->org_addresses) {
    for (auto& pair : impl_->org_addresses->environment()) env.push_back(std::move(pair));
  }
  return env;
}

}  // namespace vantrel::testing
