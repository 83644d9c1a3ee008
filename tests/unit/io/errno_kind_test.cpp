// From a system error number to the kind and the record of an I/O error.
//
// The kind is given by the symbolic name of the number, so the table below
// lists names, not values: every name of the classification that this
// platform defines, with its kind. Two names with different kinds that shared
// a number would make one of their rows fail.
#include "io/errno_kind.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace morv::io {
namespace {

using K = IOErrorType;

// One expected result. The name is carried as text only for the failure message, because the
// number behind a name differs between platforms.
struct NameRow {
  const char* name;
  int number;
  // The kind that errnoKind must give for the number, written by hand here and not computed by the
  // code under test.
  K kind;
};

// `#name` turns the argument into text before it is macro-expanded, while the second use is
// expanded to the number. So ROW(ENOENT, NoSuchThing) becomes {"ENOENT", 2, K::NoSuchThing} on
// Linux, and the text and the number cannot drift apart.
#define ROW(name, kind) {#name, name, K::kind}

// The table that two of the tests below share. Names that not every platform defines stand behind
// #ifdef. Two names may share a number if their kinds agree: EAGAIN and EWOULDBLOCK are both 11 on
// Linux, and both are ResourceExhausted. ENOTSUP and EOPNOTSUPP have different kinds here, so the
// ENOTSUP row is compiled only where the numbers differ, and on Linux the shared number has to be
// UnsupportedOperation.
const std::vector<NameRow>& namedNumbers() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for the callers' loops.
  static const std::vector<NameRow> rows = {
      ROW(EEXIST, AlreadyExists),
      ROW(EINPROGRESS, AlreadyExists),
      ROW(EALREADY, AlreadyExists),
      ROW(EISCONN, AlreadyExists),

      ROW(ENOENT, NoSuchThing),
      ROW(ESRCH, NoSuchThing),
      ROW(ENXIO, NoSuchThing),
      ROW(ECHILD, NoSuchThing),
      ROW(ENETUNREACH, NoSuchThing),
      ROW(ECONNREFUSED, NoSuchThing),
      ROW(EHOSTDOWN, NoSuchThing),
      ROW(EHOSTUNREACH, NoSuchThing),
      ROW(ENOMSG, NoSuchThing),
      ROW(ENODATA, NoSuchThing),

      ROW(EDEADLK, ResourceBusy),
      ROW(EBUSY, ResourceBusy),
      ROW(ETXTBSY, ResourceBusy),
      ROW(EADDRINUSE, ResourceBusy),

      ROW(E2BIG, ResourceExhausted),
      ROW(ENOMEM, ResourceExhausted),
      ROW(ENFILE, ResourceExhausted),
      ROW(EMFILE, ResourceExhausted),
      ROW(ENOSPC, ResourceExhausted),
      ROW(EMLINK, ResourceExhausted),
      ROW(EAGAIN, ResourceExhausted),
      ROW(EWOULDBLOCK, ResourceExhausted),
      ROW(EMSGSIZE, ResourceExhausted),
      ROW(ENOBUFS, ResourceExhausted),
      ROW(ETOOMANYREFS, ResourceExhausted),
      ROW(EUSERS, ResourceExhausted),
      ROW(ENOLCK, ResourceExhausted),
      ROW(ENOSR, ResourceExhausted),

      ROW(ENOTTY, IllegalOperation),
      ROW(ESHUTDOWN, IllegalOperation),
      ROW(EREMOTE, IllegalOperation),

      ROW(EPERM, PermissionDenied),
      ROW(EACCES, PermissionDenied),
      ROW(EFBIG, PermissionDenied),
      ROW(EROFS, PermissionDenied),
#ifdef EPROCLIM
      ROW(EPROCLIM, PermissionDenied),
#endif
      ROW(EDQUOT, PermissionDenied),

      ROW(ENOTEMPTY, UnsatisfiedConstraints),

      ROW(EPROTOTYPE, ProtocolError),
      ROW(EPROTONOSUPPORT, ProtocolError),
#ifdef ERPCMISMATCH
      ROW(ERPCMISMATCH, ProtocolError),
#endif
#ifdef EPROGMISMATCH
      ROW(EPROGMISMATCH, ProtocolError),
#endif
      ROW(EPROTO, ProtocolError),

      ROW(EFAULT, OtherError),
#if ENOTSUP != EOPNOTSUPP
      ROW(ENOTSUP, OtherError),  // one number with EOPNOTSUPP on Linux
#endif
      ROW(ECONNABORTED, OtherError),
#ifdef EBADRPC
      ROW(EBADRPC, OtherError),
#endif
#ifdef EAUTH
      ROW(EAUTH, OtherError),
#endif
#ifdef ENEEDAUTH
      ROW(ENEEDAUTH, OtherError),
#endif
#ifdef EPWROFF
      ROW(EPWROFF, OtherError),
#endif
#ifdef EDEVERR
      ROW(EDEVERR, OtherError),
#endif
      ROW(EOVERFLOW, OtherError),
#ifdef EBADEXEC
      ROW(EBADEXEC, OtherError),
#endif
#ifdef EBADARCH
      ROW(EBADARCH, OtherError),
#endif
#ifdef ESHLIBVERS
      ROW(ESHLIBVERS, OtherError),
#endif
#ifdef EBADMACHO
      ROW(EBADMACHO, OtherError),
#endif
      ROW(ECANCELED, OtherError),
#ifdef ENOATTR
      ROW(ENOATTR, OtherError),
#endif
#ifdef ENOPOLICY
      ROW(ENOPOLICY, OtherError),
#endif
      ROW(ENOTRECOVERABLE, OtherError),
      ROW(EOWNERDEAD, OtherError),
#ifdef EQFULL
      ROW(EQFULL, OtherError),
#endif

      ROW(ENOEXEC, InvalidArgument),
      ROW(EBADF, InvalidArgument),
      ROW(ENOTBLK, InvalidArgument),
      ROW(EINVAL, InvalidArgument),
      ROW(EDOM, InvalidArgument),
      ROW(ENOTSOCK, InvalidArgument),
      ROW(EDESTADDRREQ, InvalidArgument),
      ROW(ENOTCONN, InvalidArgument),
      ROW(ELOOP, InvalidArgument),
      ROW(ENAMETOOLONG, InvalidArgument),
      ROW(EILSEQ, InvalidArgument),
      ROW(ENOSTR, InvalidArgument),

      ROW(ENOTDIR, InappropriateType),
      ROW(EISDIR, InappropriateType),
#ifdef EFTYPE
      ROW(EFTYPE, InappropriateType),
#endif
      ROW(EBADMSG, InappropriateType),

      ROW(EIO, HardwareFault),

      ROW(EXDEV, UnsupportedOperation),
      ROW(ENODEV, UnsupportedOperation),
      ROW(ESPIPE, UnsupportedOperation),
      ROW(ERANGE, UnsupportedOperation),
      ROW(ENOPROTOOPT, UnsupportedOperation),
      ROW(ESOCKTNOSUPPORT, UnsupportedOperation),
      ROW(EPFNOSUPPORT, UnsupportedOperation),
      ROW(EAFNOSUPPORT, UnsupportedOperation),
      ROW(EADDRNOTAVAIL, UnsupportedOperation),
#ifdef EPROGUNAVAIL
      ROW(EPROGUNAVAIL, UnsupportedOperation),
#endif
#ifdef EPROCUNAVAIL
      ROW(EPROCUNAVAIL, UnsupportedOperation),
#endif
      ROW(ENOSYS, UnsupportedOperation),
      ROW(EMULTIHOP, UnsupportedOperation),
      ROW(EOPNOTSUPP, UnsupportedOperation),

      ROW(ETIMEDOUT, TimeExpired),
      ROW(ETIME, TimeExpired),

      ROW(EPIPE, ResourceVanished),
      ROW(ENETDOWN, ResourceVanished),
      ROW(ENETRESET, ResourceVanished),
      ROW(ECONNRESET, ResourceVanished),
      ROW(ESTALE, ResourceVanished),
      ROW(EIDRM, ResourceVanished),
      ROW(ENOLINK, ResourceVanished),

      ROW(EINTR, Interrupted),
  };
  return rows;
}

#undef ROW

// Comparing kinds through their text makes a failed expectation print words like "resource busy"
// instead of an enum value. The comparison is as strict as one of the kinds themselves only as
// long as no two kinds share a text.
std::string kindName(K kind) { return std::string(kindText(kind)); }

TEST(ErrnoKind, EveryNamedNumberHasItsNamesKind) {
  for (const NameRow& row : namedNumbers()) {
    // EXPECT, not ASSERT: a wrong row does not end the loop, so one run reports every row that
    // fails.
    EXPECT_EQ(kindName(errnoKind(row.number)), kindName(row.kind))
        << row.name << " (" << row.number << ")";
  }
}

// Spot checks of the fallback, including the extremes of the 32-bit range, which the scan in the
// next test does not reach. EFAULT and ECANCELED also stand in the table above, where OtherError
// is their listed kind, so for them the same answer is expected either way. The Linux names have
// no #ifdef, so this list needs a platform that defines them.
TEST(ErrnoKind, NumbersNoNameHasAreOtherError) {
  struct Row {
    const char* name;
    std::int32_t number;
  };
  const Row rows[] = {
      {"0", 0},
      {"-1", -1},
      {"200", 200},
      {"4096", 4096},
      {"INT32_MIN", INT32_MIN},
      {"INT32_MAX", INT32_MAX},
      {"EFAULT", EFAULT},
      {"ECANCELED", ECANCELED},
      // Linux names that the classification does not list.
      {"ECOMM", ECOMM},
      {"EREMOTEIO", EREMOTEIO},
      {"ENOMEDIUM", ENOMEDIUM},
      {"EKEYREJECTED", EKEYREJECTED},
      {"ERFKILL", ERFKILL},
      {"EHWPOISON", EHWPOISON},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kindName(errnoKind(row.number)), kindName(K::OtherError))
        << row.name << " (" << row.number << ")";
  }
}

// The table read in the other direction: a number that errnoKind gives a special kind although no
// row lists it fails here. For example 200 has no row, so OtherError is expected, while 2 is found
// as ENOENT and expects NoSuchThing.
TEST(ErrnoKind, EveryOtherNumberIsOtherError) {
  std::map<int, K> named;
  // emplace keeps the first row for a number and ignores later ones. That loses nothing while
  // names that share a number also share a kind.
  for (const NameRow& row : namedNumbers()) named.emplace(row.number, row.kind);
  for (int n = -64; n <= 4200; ++n) {
    const auto it = named.find(n);
    const K expected = it == named.end() ? K::OtherError : it->second;
    EXPECT_EQ(kindName(errnoKind(n)), kindName(expected)) << "error number " << n;
  }
}

// These three kinds have no system error number. The check does not use the table, so it would
// still fail if a row and errnoKind were both changed to one of them.
TEST(ErrnoKind, EofUserErrorAndSystemErrorNeverComeFromANumber) {
  for (int n = -64; n <= 4200; ++n) {
    const K k = errnoKind(n);
    EXPECT_TRUE(k != K::EOF_ && k != K::UserError && k != K::SystemError) << "error number " << n;
  }
}

// The tests above put kindText on both sides of the comparison, so a changed wording would pass
// them. Here the wording itself is fixed by literals.
TEST(ErrnoKind, KindTextsOfTheCommonFileErrors) {
  // What the users see for the failures that reading files and the standard
  // streams meet most.
  struct Row {
    const char* name;
    int number;
    const char* text;
  };
  const Row rows[] = {
      {"ENOENT", ENOENT, "does not exist"},      {"ENOTDIR", ENOTDIR, "inappropriate type"},
      {"EISDIR", EISDIR, "inappropriate type"},  {"EACCES", EACCES, "permission denied"},
      {"EBADF", EBADF, "invalid argument"},      {"EPIPE", EPIPE, "resource vanished"},
      {"ENOSPC", ENOSPC, "resource exhausted"},  {"EIO", EIO, "hardware fault"},
      {"0", 0, "failed"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kindText(errnoKind(row.number)), row.text) << row.name;
  }
}

// -------------------------------------------------------- the record ----

TEST(ErrnoToIOError, DescriptionIsExactlyTheSystemsText) {
  // Besides common errors the list holds 0, which is no error, and numbers without a message of
  // their own, such as 200 and -1. For those the description must still be whatever strerror says.
  const std::int32_t numbers[] = {ENOENT, EIO, EBADF, EPIPE, EACCES, EINTR, 0, 200, -1, 4096};
  for (const std::int32_t n : numbers) {
    // Copied into a string at once, because a later strerror call may overwrite the buffer that
    // the returned pointer refers to.
    const std::string expected = std::strerror(n);
    const IOError r = errnoToIOError("op", n);
    EXPECT_EQ(r.description, expected) << "error number " << n;
  }
}

TEST(ErrnoToIOError, FieldsComeFromTheNumberAndTheCaller) {
  struct Row {
    const char* name;
    std::string operation;
    std::int32_t number;
    std::optional<StreamRef> stream;
    std::optional<std::string> path;
  };
  // The rows cover stream and path absent, each alone, and both together. The last one passes an
  // empty path, which must come back as present and empty: an optional holding "" is not equal to
  // nullopt.
  const std::vector<Row> rows = {
      {"plain", "open", ENOENT, std::nullopt, std::nullopt},
      {"with a path", "fstat", EIO, std::nullopt, "some path"},
      {"with a stream", "write", EPIPE, StreamRef::stdoutStream(), std::nullopt},
      {"with both", "", EBADF, StreamRef::file("f"), "f"},
      {"number 0", "x", 0, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const IOError r = errnoToIOError(row.operation, row.number, row.stream, row.path);
    // Only checks that the record takes its kind from errnoKind; whether that kind is right is the
    // matter of the ErrnoKind tests.
    EXPECT_EQ(kindName(r.kind), kindName(errnoKind(row.number)));
    EXPECT_EQ(r.operation, row.operation);
    // The number is stored even when it is 0, so a present 0 stays distinct from no number at all.
    EXPECT_EQ(r.errorNumber, std::optional<std::int32_t>(row.number));
    EXPECT_EQ(r.path, row.path);
    // ASSERT, because the block below dereferences both optionals after testing only r.stream.
    ASSERT_EQ(r.stream.has_value(), row.stream.has_value());
    if (r.stream) {
      EXPECT_EQ(r.stream->which, row.stream->which);
      EXPECT_EQ(r.stream->name, row.stream->name);
    }
  }
}

TEST(ErrnoToIOError, RendersWithTheKindAndTheSystemsText) {
  // With the usual Linux message this renders as "nosuch: openBinaryFile: does not exist (No such
  // file or directory)".
  const IOError r = errnoToIOError("openBinaryFile", ENOENT, std::nullopt, "nosuch");
  EXPECT_EQ(renderIOError(r),
            std::string("nosuch: openBinaryFile: does not exist (") + std::strerror(ENOENT) + ")");
  // Called without stream and path, so the text starts with the operation and has no place before
  // it.
  const IOError zero = errnoToIOError("op", 0);
  EXPECT_EQ(renderIOError(zero), std::string("op: failed (") + std::strerror(0) + ")");
}

TEST(RaiseErrno, RaisesTheRecordWithoutStreamOrPath) {
  try {
    raiseErrno("stepname", EACCES);
    // Reached only if raiseErrno comes back. An exception of another type is not caught below
    // either, and googletest reports it as a failure of the test.
    FAIL() << "raiseErrno returned";
  } catch (const IOException& e) {
    EXPECT_EQ(e.error().kind, K::PermissionDenied);
    EXPECT_EQ(e.error().operation, "stepname");
    EXPECT_EQ(e.error().errorNumber, std::optional<std::int32_t>(EACCES));
    EXPECT_EQ(e.error().description, std::strerror(EACCES));
    // raiseErrno is given just an operation and a number. The place of the failure has to be added
    // by a caller further up, for instance with augmentIOError or relabelOpenError.
    EXPECT_FALSE(e.error().stream.has_value());
    EXPECT_FALSE(e.error().path.has_value());
  }
}

}  // namespace
}  // namespace morv::io
