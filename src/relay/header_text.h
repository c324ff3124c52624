#pragma once
// A request's or an answer's header written out as the text that goes on the wire, and the
// framing of a chunked body's pieces. The relay writes these and the body's pieces itself:
// Beast's serializer hands the socket nested views of the start line, every field, the
// chunk framing and the body, which each write walked several times over (under callgrind
// a sixth of the relay's instructions for a 1 KiB page), and it takes a block from the
// allocator for every chunk's size line.
#include <array>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "relay/header_arena.h"

namespace lumetra::relay {

// Text kept in a header's arena.
using HeaderText = std::basic_string<char, std::char_traits<char>, HeaderAllocator>;

// Appends the request's header as Beast writes it: the method, the target and "HTTP/x.y"
// on the first line, each field as "Name: value", each line ended by CRLF, and the empty
// line.
void appendRequestHeader(HeaderText& out, const boost::beast::http::header<true, HeaderFields>& request);

// Appends the answer's header as Beast writes it: "HTTP/x.y", the status code and its
// reason (the standard one when the answer has none), each field as "Name: value", each
// line ended by CRLF, and the empty line.
void appendAnswerHeader(HeaderText& out, const boost::beast::http::header<false, HeaderFields>& answer);

// The line that begins a chunk of `size` bytes (its length in lower-case hex, then CRLF),
// written in `room`.
using ChunkLineRoom = std::array<char, 2 * sizeof(std::size_t) + 2>;
std::string_view chunkLine(std::size_t size, ChunkLineRoom& room);

// What ends a chunk's data, and the last chunk (no trailer) that ends a chunked body.
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace lumetra::relay
