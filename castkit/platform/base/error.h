// Failure values of the streaming side.
//
// Error carries a code from one fixed list and an optional message.
// ErrorOr<T> carries either a T or a (non-success) Error; asking it for the
// side it does not hold ends the process.
#ifndef CASTKIT_PLATFORM_BASE_ERROR_H_
#define CASTKIT_PLATFORM_BASE_ERROR_H_

#include <cassert>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace castkit {

class Error {
 public:
  // The numbering is part of the contract: it never changes.
  enum class Code : int8_t {
    kTransient = -1,
    kNone = 0,
    kCborParsing,
    kCborEncoding,
    kCborIncompleteMessage,
    kCborInvalidResponseId,
    kCborInvalidMessage,
    kNoAvailableReceivers,
    kRequestCancelled,
    kNoPresentationFound,
    kPreviousStartInProgress,
    kUnknownStartError,
    kUnknownRequestId,
    kAddressInUse,
    kDomainNameTooLong,
    kDomainNameLabelTooLong,
    kIOFailure,  // 15
    kInitializationFailure,
    kInvalidIPV4Address,  // 17
    kInvalidIPV6Address,  // 18
    kConnectionFailed,
    kSocketOptionSettingFailure,
    kSocketAcceptFailure,
    kSocketBindFailure,
    kSocketClosedFailure,
    kSocketConnectFailure,
    kSocketInvalidState,
    kSocketListenFailure,
    kSocketReadFailure,
    kSocketSendFailure,
    kMdnsRegisterFailure,
    kMdnsReadFailure,
    kMdnsNonConformingFailure,
    kParseError,
    kUnknownMessageType,
    kNoActiveConnection,
    kAlreadyClosed,
    kInvalidConnectionState,
    kNoStartedPresentation,
    kPresentationAlreadyStarted,
    kJsonParseError,
    kJsonWriteError,
    kRSAKeyGenerationFailure,
    kRSAKeyParseError,
    kEVPInitializationError,
    kCertificateCreationError,
    kCertificateValidationError,
    kSha256HashFailure,
    kFatalSSLError,
    kFileLoadFailure,
    kErrCertsMissing,
    kErrCertsParse,
    kErrCertsRestrictions,
    kErrCertsDateInvalid,
    kErrCertsVerifyGeneric,
    kErrCertsVerifyUntrustedCert,
    kErrCrlInvalid,
    kErrCertsRevoked,
    kErrCertsPathlen,
    kErrCertSerialize,
    kCastV2PeerCertEmpty,
    kCastV2WrongPayloadType,
    kCastV2NoPayload,
    kCastV2PayloadParsingFailed,
    kCastV2kMessageError,
    kCastV2NoResponse,
    kCastV2FingerprintNotFound,
    kCastV2CertNotSignedByTrustedCa,
    kCastV2CannotExtractPublicKey,
    kCastV2SignedBlobsMismatch,
    kCastV2TlsCertValidityPeriodTooLong,
    kCastV2TlsCertValidStartDateInFuture,
    kCastV2TlsCertExpired,
    kCastV2SenderNonceMismatch,
    kCastV2DigestUnsupported,
    kCastV2SignatureEmpty,
    kCastV2ChannelNotOpen,
    kCastV2AuthenticationError,
    kCastV2ConnectError,
    kCastV2CastSocketError,
    kCastV2TransportError,
    kCastV2InvalidMessage,
    kCastV2InvalidChannelId,
    kCastV2ConnectTimeout,
    kCastV2PingTimeout,
    kCastV2ChannelPolicyMismatch,
    kCreateSignatureFailed,
    kUpdateReceivedRecordFailure,
    kRecordPublicationError,
    kProcessReceivedRecordFailure,
    kUnknownError,
    kNotImplemented,
    kInsufficientBuffer,
    kParameterInvalid,
    kParameterOutOfRange,
    kParameterNullPointer,
    kIndexOutOfBounds,
    kItemAlreadyExists,
    kItemNotFound,
    kOperationInvalid,
    kOperationInProgress,
    kOperationCancelled,
    kInterrupted,
    kUnknownCodec,
    kInvalidCodecParameter,
    kSocketFailure,  // 104
    kUnencryptedOffer,
    kRemotingNotSupported,
    kNoStreamSelected,
    kAnswerTimeout,
    kInvalidAnswer,
    kMessageTimeout,  // 110
  };

  Error() = default;
  Error(Code code);  // NOLINT: implicit on purpose, like a status code.
  Error(Code code, std::string message);
  Error(const Error& other) = default;
  // A move takes the message and leaves the source's code as it was.
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other) = default;
  Error& operator=(Error&& other) noexcept;
  ~Error() = default;

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  std::string& message() { return message_; }
  bool ok() const { return code_ == Code::kNone; }

  // The one process-wide success value.
  static const Error& None();

  bool operator==(const Error& other) const {
    return code_ == other.code_ && message_ == other.message_;
  }

 private:
  Code code_ = Code::kNone;
  std::string message_;
};

// The printed name of a code ("IOFailure", "Transient", "Success", ...), or
// an empty text for a value outside the list.
const char* ErrorCodeName(Error::Code code);

// "Success", or "Failure: " and the code's printed name.
std::ostream& operator<<(std::ostream& os, Error::Code code);
// The code as above, then " = \"", the message and "\"".
std::ostream& operator<<(std::ostream& os, const Error& error);
std::string ToString(const Error& error);

template <typename T>
class ErrorOr {
 public:
  ErrorOr(const T& value) : storage_(value), is_value_(true) {}  // NOLINT
  ErrorOr(T&& value) : storage_(std::move(value)), is_value_(true) {}  // NOLINT
  ErrorOr(const Error& error)  // NOLINT
      : storage_(Checked(Error(error))), is_value_(false) {}
  ErrorOr(Error&& error)  // NOLINT
      : storage_(Checked(std::move(error))), is_value_(false) {}
  ErrorOr(Error::Code code) : ErrorOr(Error(code)) {}  // NOLINT
  ErrorOr(Error::Code code, std::string message)
      : ErrorOr(Error(code, std::move(message))) {}

  ErrorOr(const ErrorOr&) = default;
  ErrorOr(ErrorOr&&) noexcept = default;
  ErrorOr& operator=(const ErrorOr&) = default;
  ErrorOr& operator=(ErrorOr&&) noexcept = default;

  bool is_value() const { return is_value_; }
  bool is_error() const { return !is_value_; }

  T& value() & {
    assert(is_value_);
    return std::get<T>(storage_);
  }
  const T& value() const& {
    assert(is_value_);
    return std::get<T>(storage_);
  }
  T&& value() && {
    assert(is_value_);
    return std::get<T>(std::move(storage_));
  }

  Error& error() {
    assert(!is_value_);
    return std::get<Error>(storage_);
  }
  const Error& error() const {
    assert(!is_value_);
    return std::get<Error>(storage_);
  }

 private:
  // An ErrorOr never holds a success as its error.
  static Error Checked(Error&& error_) {
    assert(error_.code() != Error::Code::kNone);
    return std::move(error_);
  }

  std::variant<Error, T> storage_;
  bool is_value_;
};

}  // namespace castkit

#endif  // CASTKIT_PLATFORM_BASE_ERROR_H_
