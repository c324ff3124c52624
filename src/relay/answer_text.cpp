#include "relay/answer_text.h"

#include <boost/beast/http/status.hpp>

namespace lumetra::relay {

namespace http = boost::beast::http;

void appendAnswerHeader(HeaderText& out, const http::header<false, HeaderFields>& answer) {
  std::string_view reason = answer.reason();
  if (reason.empty()) reason = http::obsolete_reason(answer.result());
  const unsigned version = answer.version();
  const unsigned code = answer.result_int();
  std::size_t size = 13 + reason.size() + 2 + 2;
  for (const auto& field : answer) size += field.name_string().size() + 2 + field.value().size() + 2;
  out.reserve(out.size() + size);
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
  out.append(start, sizeof start);
  out.append(reason);
  out.append("\r\n");
  for (const auto& field : answer) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("\r\n");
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
