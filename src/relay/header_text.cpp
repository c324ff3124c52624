#include "relay/header_text.h"

#include <boost/beast/http/status.hpp>
#include <cstring>

namespace lumetra::relay {

namespace http = boost::beast::http;

namespace {

// Copies pieces of text one after another.
struct Cursor {
  char* at;
  void put(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
};

std::size_t fieldsSize(const HeaderFields& fields) {
  std::size_t size = 2;  // the empty line
  for (const auto& field : fields) size += field.name_string().size() + 2 + field.value().size() + 2;
  return size;
}

void putFields(Cursor& out, const HeaderFields& fields) {
  for (const auto& field : fields) {
    out.put(field.name_string());
    out.put(": ");
    out.put(field.value());
    out.put("\r\n");
  }
  out.put("\r\n");
}

// Grows the text by `size` at once and lets `fill` write exactly that much: a header is
// some dozens of pieces, each of which append would check for room again. The length
// returned is the one asked for: g++ 12's library hands the operation the capacity it
// grew to instead.
template <class Fill>
void appendSized(HeaderText& out, std::size_t size, Fill fill) {
  const std::size_t before = out.size();
  out.resize_and_overwrite(before + size, [&](char* text, std::size_t) {
    Cursor cursor{text + before};
    fill(cursor);
    return before + size;
  });
}

}  // namespace

void appendRequestHeader(HeaderText& out, const http::header<true, HeaderFields>& request) {
  const std::string_view method = request.method_string();
  const std::string_view target = request.target();
  const unsigned version = request.version();
  const char end[11] = {' ', 'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10 % 10), '.',
                        static_cast<char>('0' + version % 10), '\r', '\n'};
  const std::size_t size = method.size() + 1 + target.size() + sizeof end + fieldsSize(request);
  appendSized(out, size, [&](Cursor& text) {
    text.put(method);
    text.put(" ");
    text.put(target);
    text.put(std::string_view(end, sizeof end));
    putFields(text, request);
  });
}

void appendAnswerHeader(HeaderText& out, const http::header<false, HeaderFields>& answer) {
  std::string_view reason = answer.reason();
  if (reason.empty()) reason = http::obsolete_reason(answer.result());
  const unsigned version = answer.version();
  const unsigned code = answer.result_int();
  const char start[13] = {'H',
                          'T',
                          'T',
                          'P',
                          '/',
                          static_cast<char>('0' + version / 10 % 10),
                          '.',
                          static_cast<char>('0' + version % 10),
                          ' ',
                          static_cast<char>('0' + code / 100 % 10),
                          static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10),
                          ' '};
  const std::size_t size = sizeof start + reason.size() + 2 + fieldsSize(answer);
  appendSized(out, size, [&](Cursor& text) {
    text.put(std::string_view(start, sizeof start));
    text.put(reason);
    text.put("\r\n");
    putFields(text, answer);
  });
}

std::string_view chunkLine(std::size_t size, ChunkLineRoom& room) {
  char* const end = room.data() + room.size();
  char* at = end - 2;
  at[0] = '\r';
  at[1] = '\n';
  do {
    *--at = "0123456789abcdef"[size & 0xf];
    size >>= 4;
  } while (size != 0);
  return std::string_view(at, static_cast<std::size_t>(end - at));
}

}  // namespace lumetra::relay
