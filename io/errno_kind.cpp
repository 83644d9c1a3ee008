/*
 * Turns a system error number into an IOError record. The named rows are spread at compile time
 * into an array indexed by number, so classifying is a single lookup. The text takes another path:
 * strerror's bytes go to the installed message decoder, or are cut down to ASCII when there is
 * none. errnoToIOError joins both results with the caller's operation, stream and path, and
 * raiseErrno throws that record. The installed decoder is the only state here that changes.
 */
#include "io/errno_kind.h"

#include <array>
#include <cerrno>
#include <cstring>


namespace morv::io {
namespace {

using K = IOErrorType;

// One row of the classification. Rows are read only by buildTable, so a new one needs no change to
// the lookup.
struct Named {
  int number;
  K kind;
};

// The classification, by symbolic name. Names this platform lacks drop out
// through the #ifdefs. Names whose kind is OtherError need no row: every
// number without one is OtherError.
//
// Where Linux gives one number to two names, the number takes the kind of the
// name whose kind is not OtherError: EOPNOTSUPP and ENOTSUP are both 95 here,
// so 95 is UnsupportedOperation (ENOTSUP alone would be OtherError).
// EWOULDBLOCK is EAGAIN (both ResourceExhausted); EDEADLOCK is EDEADLK
// (ResourceBusy). No two names below with different kinds share a number on
// Linux; a unit test checks it.
constexpr Named kNamed[] = {
    {EEXIST, K::AlreadyExists},
    {EINPROGRESS, K::AlreadyExists},
    {EALREADY, K::AlreadyExists},
    {EISCONN, K::AlreadyExists},

    {ENOENT, K::NoSuchThing},
    {ESRCH, K::NoSuchThing},
    {ENXIO, K::NoSuchThing},
    {ECHILD, K::NoSuchThing},
    {ENETUNREACH, K::NoSuchThing},
    {ECONNREFUSED, K::NoSuchThing},
#ifdef EHOSTDOWN
    {EHOSTDOWN, K::NoSuchThing},
#endif
    {EHOSTUNREACH, K::NoSuchThing},
    {ENOMSG, K::NoSuchThing},
#ifdef ENODATA
    {ENODATA, K::NoSuchThing},
#endif

    {EDEADLK, K::ResourceBusy},
    {EBUSY, K::ResourceBusy},
    {ETXTBSY, K::ResourceBusy},
    {EADDRINUSE, K::ResourceBusy},

    {E2BIG, K::ResourceExhausted},
    {ENOMEM, K::ResourceExhausted},
    {ENFILE, K::ResourceExhausted},
    {EMFILE, K::ResourceExhausted},
    {ENOSPC, K::ResourceExhausted},
    {EMLINK, K::ResourceExhausted},
    {EAGAIN, K::ResourceExhausted},
    {EWOULDBLOCK, K::ResourceExhausted},
    {EMSGSIZE, K::ResourceExhausted},
    {ENOBUFS, K::ResourceExhausted},
#ifdef ETOOMANYREFS
    {ETOOMANYREFS, K::ResourceExhausted},
#endif
#ifdef EUSERS
    {EUSERS, K::ResourceExhausted},
#endif
    {ENOLCK, K::ResourceExhausted},
#ifdef ENOSR
    {ENOSR, K::ResourceExhausted},
#endif

    {ENOTTY, K::IllegalOperation},
#ifdef ESHUTDOWN
    {ESHUTDOWN, K::IllegalOperation},
#endif
#ifdef EREMOTE
    {EREMOTE, K::IllegalOperation},
#endif

    {EPERM, K::PermissionDenied},
    {EACCES, K::PermissionDenied},
    {EFBIG, K::PermissionDenied},
    {EROFS, K::PermissionDenied},
#ifdef EPROCLIM
    {EPROCLIM, K::PermissionDenied},
#endif
    {EDQUOT, K::PermissionDenied},

    {ENOTEMPTY, K::UnsatisfiedConstraints},

    {EPROTOTYPE, K::ProtocolError},
    {EPROTONOSUPPORT, K::ProtocolError},
#ifdef ERPCMISMATCH
    {ERPCMISMATCH, K::ProtocolError},
#endif
#ifdef EPROGMISMATCH
    {EPROGMISMATCH, K::ProtocolError},
#endif
    {EPROTO, K::ProtocolError},

#ifdef ENOEXEC
    {ENOEXEC, K::InvalidArgument},
#endif
    {EBADF, K::InvalidArgument},
#ifdef ENOTBLK
    {ENOTBLK, K::InvalidArgument},
#endif
    {EINVAL, K::InvalidArgument},
    {EDOM, K::InvalidArgument},
    {ENOTSOCK, K::InvalidArgument},
    {EDESTADDRREQ, K::InvalidArgument},
    {ENOTCONN, K::InvalidArgument},
    {ELOOP, K::InvalidArgument},
    {ENAMETOOLONG, K::InvalidArgument},
    {EILSEQ, K::InvalidArgument},
#ifdef ENOSTR
    {ENOSTR, K::InvalidArgument},
#endif

    {ENOTDIR, K::InappropriateType},
    {EISDIR, K::InappropriateType},
#ifdef EFTYPE
    {EFTYPE, K::InappropriateType},
#endif
    {EBADMSG, K::InappropriateType},

    {EIO, K::HardwareFault},

    {EXDEV, K::UnsupportedOperation},
    {ENODEV, K::UnsupportedOperation},
    {ESPIPE, K::UnsupportedOperation},
    {ERANGE, K::UnsupportedOperation},
    {ENOPROTOOPT, K::UnsupportedOperation},
#ifdef ESOCKTNOSUPPORT
    {ESOCKTNOSUPPORT, K::UnsupportedOperation},
#endif
#ifdef EPFNOSUPPORT
    {EPFNOSUPPORT, K::UnsupportedOperation},
#endif
    {EAFNOSUPPORT, K::UnsupportedOperation},
    {EADDRNOTAVAIL, K::UnsupportedOperation},
#ifdef EPROGUNAVAIL
    {EPROGUNAVAIL, K::UnsupportedOperation},
#endif
#ifdef EPROCUNAVAIL
    {EPROCUNAVAIL, K::UnsupportedOperation},
#endif
    {ENOSYS, K::UnsupportedOperation},
#ifdef EMULTIHOP
    {EMULTIHOP, K::UnsupportedOperation},
#endif
    {EOPNOTSUPP, K::UnsupportedOperation},

    {ETIMEDOUT, K::TimeExpired},
#ifdef ETIME
    {ETIME, K::TimeExpired},
#endif

    {EPIPE, K::ResourceVanished},
    {ENETDOWN, K::ResourceVanished},
    {ENETRESET, K::ResourceVanished},
    {ECONNRESET, K::ResourceVanished},
    {ESTALE, K::ResourceVanished},
    {EIDRM, K::ResourceVanished},
#ifdef ENOLINK
    {ENOLINK, K::ResourceVanished},
#endif

    {EINTR, K::Interrupted},
};

// One more than the largest number the table can hold. A row numbered 512 or higher would be
// passed over and its number answered as OtherError.
constexpr int kTableSize = 512;

constexpr std::array<K, kTableSize> buildTable() {
  std::array<K, kTableSize> table{};
  // The braces above only give each entry the enumerator of value zero, which need not be
  // OtherError, so the default is written out.
  for (auto& k : table) k = K::OtherError;
  for (const Named& n : kNamed) {
    // Keeps the index inside the array. If two rows share a number the later one wins, which does
    // no harm while their kinds agree, as with EAGAIN and EWOULDBLOCK on Linux.
    if (n.number > 0 && n.number < kTableSize) table[n.number] = n.kind;
  }
  return table;
}

constexpr std::array<K, kTableSize> kTable = buildTable();

// Set for the run by the locale's codecs, which own the converter behind it.
MessageDecoder* gMessageDecoder = nullptr;

}  // namespace

IOErrorType errnoKind(std::int32_t errorNumber) {
  // Guards the index at both ends: -1, 0 and 512 give OtherError without touching the table, while
  // 511 is the last number looked up.
  if (errorNumber <= 0 || errorNumber >= kTableSize) return K::OtherError;
  return kTable[errorNumber];
}

std::string keepAscii(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    // Where char is signed, the byte 0xC3 is -61 and would pass a plain comparison with 0x80; the
    // cast makes it 195, so it is dropped. The bytes 63 61 66 C3 A9 thus become "caf".
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
  }
  return out;
}

// The decoder is not owned here and must stay alive while installed. LocaleCodecs keeps the
// returned pointer and puts it back in its destructor, so nested installations have to end in
// reverse order.
MessageDecoder* useMessageDecoder(MessageDecoder* decoder) noexcept {
  MessageDecoder* previous = gMessageDecoder;
  gMessageDecoder = decoder;
  return previous;
}

// Decoding can lead back here when a converter call fails and its own error needs a text;
// LocaleCodecs then answers with the ASCII bytes, which ends the recursion.
std::string errnoDescription(std::int32_t errorNumber) {
  const char* text = std::strerror(errorNumber);
  if (text == nullptr) return {};
  const std::string_view bytes(text, std::strlen(text));
  return gMessageDecoder != nullptr ? gMessageDecoder->decodeMessage(bytes) : keepAscii(bytes);
}

IOError errnoToIOError(std::string_view operation, std::int32_t errorNumber,
                       std::optional<StreamRef> stream, std::optional<std::string> path) {
  IOError r;
  // The number comes in as a parameter, so calls made while fetching and decoding the text may
  // change errno without altering what is recorded.
  r.description = errnoDescription(errorNumber);
  r.kind = errnoKind(errorNumber);
  r.stream = std::move(stream);
  r.operation = std::string(operation);
  r.errorNumber = errorNumber;
  r.path = std::move(path);
  return r;
}

void raiseErrno(std::string_view operation, int errorNumber) {
  throw IOException(errnoToIOError(operation, errorNumber));
}

}  // namespace morv::io
