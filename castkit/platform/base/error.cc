#include "castkit/platform/base/error.h"

#include <sstream>

namespace castkit {
namespace {

// Printed names of the codes 1..110, in code order.
constexpr const char* kCodeNames[] = {
    "CborParsing",
    "CborEncoding",
    "CborIncompleteMessage",
    "CborInvalidResponseId",
    "CborInvalidMessage",
    "NoAvailableReceivers",
    "RequestCancelled",
    "NoPresentationFound",
    "PreviousStartInProgress",
    "UnknownStartError",
    "UnknownRequestId",
    "AddressInUse",
    "DomainNameTooLong",
    "DomainNameLabelTooLong",
    "IOFailure",
    "InitializationFailure",
    "InvalidIPV4Address",
    "InvalidIPV6Address",
    "ConnectionFailed",
    "SocketOptionSettingFailure",
    "SocketAcceptFailure",
    "SocketBindFailure",
    "SocketClosedFailure",
    "SocketConnectFailure",
    "SocketInvalidState",
    "SocketListenFailure",
    "SocketReadFailure",
    "SocketSendFailure",
    "MdnsRegisterFailure",
    "MdnsReadFailure",
    "kMdnsNonConformingFailure",
    "ParseError",
    "UnknownMessageType",
    "NoActiveConnection",
    "AlreadyClosed",
    "InvalidConnectionState",
    "NoStartedPresentation",
    "PresentationAlreadyStarted",
    "JsonParseError",
    "JsonWriteError",
    "RSAKeyGenerationFailure",
    "RSAKeyParseError",
    "EVPInitializationError",
    "CertificateCreationError",
    "CertificateValidationError",
    "Sha256HashFailure",
    "FatalSSLError",
    "FileLoadFailure",
    "ErrCertsMissing",
    "ErrCertsParse",
    "ErrCertsRestrictions",
    "ErrCertsDateInvalid",
    "ErrCertsVerifyGeneric",
    "kErrCertsVerifyUntrustedCert",
    "ErrCrlInvalid",
    "ErrCertsRevoked",
    "ErrCertsPathlen",
    "ErrCertSerialize",
    "kCastV2PeerCertEmpty",
    "kCastV2WrongPayloadType",
    "kCastV2NoPayload",
    "kCastV2PayloadParsingFailed",
    "CastV2kMessageError",
    "kCastV2NoResponse",
    "kCastV2FingerprintNotFound",
    "kCastV2CertNotSignedByTrustedCa",
    "kCastV2CannotExtractPublicKey",
    "kCastV2SignedBlobsMismatch",
    "kCastV2TlsCertValidityPeriodTooLong",
    "kCastV2TlsCertValidStartDateInFuture",
    "kCastV2TlsCertExpired",
    "kCastV2SenderNonceMismatch",
    "kCastV2DigestUnsupported",
    "kCastV2SignatureEmpty",
    "kCastV2ChannelNotOpen",
    "kCastV2AuthenticationError",
    "kCastV2ConnectError",
    "kCastV2CastSocketError",
    "kCastV2TransportError",
    "kCastV2InvalidMessage",
    "kCastV2InvalidChannelId",
    "kCastV2ConnectTimeout",
    "kCastV2PingTimeout",
    "kCastV2ChannelPolicyMismatch",
    "kCreateSignatureFailed",
    "kUpdateReceivedRecordFailure",
    "kRecordPublicationError",
    "ProcessReceivedRecordFailure",
    "UnknownError",
    "NotImplemented",
    "InsufficientBuffer",
    "ParameterInvalid",
    "ParameterOutOfRange",
    "ParameterNullPointer",
    "IndexOutOfBounds",
    "ItemAlreadyExists",
    "ItemNotFound",
    "OperationInvalid",
    "OperationInProgress",
    "OperationCancelled",
    "Interrupted",
    "UnknownCodec",
    "InvalidCodecParameter",
    "SocketFailure",
    "UnencryptedOffer",
    "RemotingNotSupported",
    "NoStreamSelected",
    "AnswerTimeout",
    "InvalidAnswer",
    "MessageTimeout",
};
static_assert(sizeof(kCodeNames) / sizeof(kCodeNames[0]) == 110);
static_assert(static_cast<int>(Error::Code::kIOFailure) == 15);
static_assert(static_cast<int>(Error::Code::kInvalidIPV4Address) == 17);
static_assert(static_cast<int>(Error::Code::kInvalidIPV6Address) == 18);
static_assert(static_cast<int>(Error::Code::kSocketFailure) == 104);
static_assert(static_cast<int>(Error::Code::kMessageTimeout) == 110);

}  // namespace

Error::Error(Code code) : code_(code) {}

Error::Error(Code code, std::string message)
    : code_(code), message_(std::move(message)) {}

Error::Error(Error&& other) noexcept
    : code_(other.code_), message_(std::move(other.message_)) {
  other.message_.clear();
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    code_ = other.code_;
    message_ = std::move(other.message_);
    other.message_.clear();
  }
  return *this;
}

const Error& Error::None() {
  // Built once, thread-safely, and never destroyed.
  static const Error* const kNone = new Error(Code::kNone);
  return *kNone;
}

const char* ErrorCodeName(Error::Code code) {
  const int value = static_cast<int>(code);
  if (value == -1) return "Transient";
  if (value == 0) return "Success";
  if (value >= 1 && value <= 110) return kCodeNames[value - 1];
  return "";
}

std::ostream& operator<<(std::ostream& os, Error::Code code) {
  if (code == Error::Code::kNone) return os << "Success";
  return os << "Failure: " << ErrorCodeName(code);
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
  return os << error.code() << " = \"" << error.message() << "\"";
}

std::string ToString(const Error& error) {
  std::ostringstream ss;
  ss << error;
  return ss.str();
}

}  // namespace castkit
