// The file mix of the classification benchmarks: photos, PDFs, text, video,
// Office documents, and files no extension selects, by position modulo 20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace holven::bench {

inline std::string jpeg_bytes(std::size_t scan) {
  std::string out("\xff\xd8\xff\xc0\x00\x0b\x08\x00\x01\x00\x01\x01\x01\x11\x00", 15);
  out += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
  for (std::size_t i = 0; i < scan; ++i) out.push_back(static_cast<char>(i % 251));
  return out + std::string("\xff\xd9", 2);
}

inline std::string docx_like() {
  // A stored ZIP with the Word main part: local header, central header, end record.
  std::string name = "word/document.xml";
  std::string local = std::string("PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00", 14) +
                      std::string(12, '\0') + static_cast<char>(name.size()) + std::string("\x00\x00\x00", 3) + name;
  std::string central = std::string("PK\x01\x02\x14\x00\x14\x00", 8) + std::string(20, '\0') +
                        static_cast<char>(name.size()) + std::string(17, '\0') + name;
  std::string end = std::string("PK\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00", 12);
  for (std::uint32_t v : {static_cast<std::uint32_t>(central.size()), static_cast<std::uint32_t>(local.size())}) {
    for (int i = 0; i < 4; ++i) end.push_back(static_cast<char>(v >> (8 * i)));
  }
  return local + central + end + std::string(2, '\0');
}

// The mix: name pattern and content, by position modulo 20.
inline std::pair<std::string, std::string> sample(std::size_t i) {
  std::string n = std::to_string(i);
  switch (i % 20) {
    case 0: case 1: case 2: case 3: case 4: case 5: return {"IMG_" + n + ".jpg", jpeg_bytes(600 + i % 900)};
    case 6: case 7: return {"scan-" + n + ".pdf", "%PDF-1.7\n" + std::string(700, 'p') + "\n%%EOF\n"};
    case 8: case 9: case 10: return {"notes-" + n + ".txt", std::string(400 + i % 500, 'a') + "\n"};
    case 11: return {"clip-" + n + ".mp4", std::string("\x00\x00\x00\x14""ftypisom\x00\x00\x02\x00isom", 20)};
    case 12: return {"report-" + n + ".docx", docx_like()};
    case 13: return {"photo-" + n + ".png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(900, '\x11')};
    case 14: return {"source-" + n + ".ts", "export const n = " + n + ";\n"};
    default: return {"blob-" + n + ".dat" + n, std::string(800, 'z')};
  }
}

}  // namespace holven::bench
