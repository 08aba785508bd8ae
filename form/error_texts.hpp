// The texts of the form layer's failures, each spelled once. They are what the
// console shows for a request whose form can't be read, so they stay word for
// word; a text ending in a space or colon is followed by what was found.
#pragma once

namespace form {

// The request's Content-Type.
inline constexpr char kNotMultipart[] = "request Content-Type isn't multipart/form-data";
inline constexpr char kNoBoundary[] = "no multipart boundary param in Content-Type";
inline constexpr char kEmptyBoundary[] = "multipart: boundary is empty";
inline constexpr char kInvalidMediaType[] = "mime: invalid media type";
inline constexpr char kInvalidMediaParameter[] = "mime: invalid media parameter";
inline constexpr char kDuplicateParameter[] = "mime: duplicate parameter name";

// The multipart body. kMessageTooLarge is every limit's: parts, header bytes and
// lines, plain field values.
inline constexpr char kMessageTooLarge[] = "multipart: message too large";
inline constexpr char kLineTooLong[] = "multipart: NextPart: buffer full";
inline constexpr char kNotANewPart[] = "multipart: expecting a new Part; got line ";
inline constexpr char kUnexpectedLine[] = "multipart: unexpected line in Next(): ";
inline constexpr char kBetweenParts[] = "multipart: NextPart: ";  // then the read error
inline constexpr char kEndBetweenParts[] = "multipart: NextPart: EOF";
inline constexpr char kEndInPart[] = "unexpected EOF";
inline constexpr char kMalformedFirstHeaderLine[] = "malformed MIME header initial line: ";
inline constexpr char kMalformedHeaderLine[] = "malformed MIME header line: ";
inline constexpr char kBadQuotedPrintable[] = "quotedprintable: invalid bytes after =: ";

// Urlencoded bodies and queries.
inline constexpr char kUrlencodedTooLarge[] = "http: POST too large";
inline constexpr char kInvalidEscape[] = "invalid URL escape ";
inline constexpr char kSemicolonInQuery[] = "invalid semicolon separator in query";

// The lookup of the file part.
inline constexpr char kNoSuchFile[] = "http: no such file";

}  // namespace form
