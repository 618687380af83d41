#pragma once
// The closed catalogue of failures the core reports to the interface. A kind has a snake_case
// code, which the interface keys its behaviour on, and one English message shown unchanged.
// Both live in constant tables; a lookup is two array reads and never allocates.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel::proto {

enum class ErrorKind : std::uint8_t {
  AlreadyInitialized,
  NotInitialized,
  InvalidHandle,
  HandleUnavailable,
  InvalidUserId,
  PhraseMismatch,
  PassphraseRequired,
  UnlockFailed,
  HardwareUnavailable,
  StorageFailed,
  CryptoFailed,
  ServerUnreachable,
  ServerRejected,
  NotFound,
  VerificationFailed,
  NotRegistered,
  RateLimited,
  Internal,
  InvalidLink,
  KeyChangePending,
  WeakSecret,
  InvalidSetting,
  NotAContact,
  TooManyRecipients,
  InvalidDraft,
  ContentTooLarge,
  AttachmentTooLarge,
  NoRecipients,
  AlreadySent,
  InvalidSettings,
  PreviewChanged,
  WrongRecoveryPhrase,
  BackupNotConfigured,
  BackupLocationUnavailable,
  InvalidPushToken,
  InvalidPhrase,
  BackupInvalid,
  NotOnVantrel,
  InvalidAddress,
  InviteExpired,
  InvalidIntroduction,
  NearbyInactive,
  EnclaveNotTrusted,
  InvalidCode,
  InvalidPairingCode,
  PairingFailed,
  DeviceRemoved,
  TooManyDevices,
  PolicyRestricted,
  PolicyRejected,
  PolicyLocked,
  InvalidInvite,
  InviteUsed,
  FamilyFull,
  PaymentRequired,
  NotAdmin,
  NeedsApproval,
  SeatsFull,
  SyncStale,
  IsAdmin,
  SponsorRestricted,
  SponsoredOnly,
  SsoFailed,
  NotProvisioned,
  AlreadyEnrolled,
  SsoRequired,
  ArchivePaused,
  DataWiped,
  SignInRequired,
  SecurityKeyRequired,
  SecondAdminRequired,
  AccountDeleted,
  ContactDisabled,
  ConfirmationMismatch,
  TransferOrgFirst,
  RotationRequired,
  AccountInUse,
  StoreTooNew,
  ContactRequestsUnavailable,
  InvalidContactText,
  SupportUnavailable,
  OffsiteUnreachable,
  OffsiteAuthFailed,
  OffsiteRejected,
  InvalidName,
  InvalidImport,
  ForwardHidden,
  DiscoveryOff,
  ContactTextOutdated,
  ContactTextOtherDevice,
  PortalUnavailable,
  ConfirmationRequired,
  VerificationCancelled,
  AuthenticatorUnavailable,
  AuthenticatorUnknown,
};

inline constexpr std::size_t kErrorKindCount = 95;

// The kind's code, for example "not_initialized".
std::string_view error_code(ErrorKind kind) noexcept;
// The kind's message, for example "No account has been set up on this device yet.".
std::string_view error_message(ErrorKind kind) noexcept;
// The debug form: the enumerator name, for example "TooManyRecipients".
std::string_view error_kind_name(ErrorKind kind) noexcept;

}  // namespace vantrel::proto
