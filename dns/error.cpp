#include "dns/error.h"

#include "dns/types.h"

namespace quarn::dns {

namespace {

const char* invalid_what(std::uint32_t what) {
  switch (static_cast<InvalidWhat>(what)) {
    case InvalidWhat::TxtString: return "TXT string longer than 255 bytes";
    case InvalidWhat::AlpnId: return "ALPN identifier empty or longer than 255 bytes";
    case InvalidWhat::SvcParamValue: return "SVCB parameter value longer than 65535 bytes";
    case InvalidWhat::EdnsOption: return "EDNS option longer than 65535 bytes";
    case InvalidWhat::ClientSubnet: return "client subnet address and prefix length do not agree";
    case InvalidWhat::SvcParamOrder: return "SVCB parameter keys not in increasing order";
    case InvalidWhat::Count: return "more than 65535 entries in one section";
  }
  return "unknown";
}

}  // namespace

std::string Error::to_string() const {
  const std::string off = std::to_string(offset);
  switch (kind) {
    case ErrorKind::Truncated: return "dns message truncated at offset " + off;
    case ErrorKind::PointerOutOfRange:
      return "compression pointer at offset " + off + " points past the end of the message";
    case ErrorKind::PointerLoop: return "compression pointer loop at offset " + off;
    case ErrorKind::BadLabelType: return "unsupported label type at offset " + off;
    case ErrorKind::LabelTooLong: return "label longer than 63 bytes at offset " + off;
    case ErrorKind::NameTooLong: return "name longer than 255 bytes at offset " + off;
    case ErrorKind::RdataLength: return "record data length mismatch at offset " + off;
    case ErrorKind::TooManyRecords:
      return "record counts exceed what a message of " + off + " bytes can hold";
    case ErrorKind::BadOpt: return "malformed OPT record at offset " + off;
    case ErrorKind::BadSvcParam: return "malformed SVCB parameter at offset " + off;
    case ErrorKind::BadRdata: return "malformed record data at offset " + off;
    case ErrorKind::EmptyLabel: return "empty label in name";
    case ErrorKind::BadEscape: return "invalid escape in name";
    case ErrorKind::MessageTooLarge: return "dns message larger than " + off + " bytes";
    case ErrorKind::RdataTooLarge: return "record data longer than 65535 bytes";
    case ErrorKind::TypeMismatch:
      return "record data does not fit record type " +
             dns::to_string(static_cast<RecordType>(offset));
    case ErrorKind::RcodeNeedsEdns: return "response code " + off + " needs an EDNS record";
    case ErrorKind::InvalidValue: return std::string("invalid value: ") + invalid_what(offset);
  }
  return "dns error";
}

}  // namespace quarn::dns
