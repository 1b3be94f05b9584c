/*
 * Tests the inline preview from a file on disk to the complete FilePreview it returns. Small image
 * builders supply valid files, tests break them one field at a time, and preview_of runs
 * build_inline_preview and hands back the result for comparison as a whole. Two kinds of refusal
 * are kept apart: a regular file that cannot be shown yields a preview with a warning, while a
 * non-regular, missing or changing source yields an error. ChangingEnv alters a file in the middle
 * of a preview, and the last test tries images from an installed encoder.
 */
#include "src/preview/inline_preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "src/preview/base64.h"
#include "src/preview/preview_extensions.h"
#include "src/preview/preview_image.h"
#include "tests/formats/fixtures.h"
#include "platform/forwarding_env.h"
#include "tests/support/temp_dir.h"

namespace holven::preview {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FilePreview; inside the unnamed namespace below it would not be found.
void PrintTo(const FilePreview& p, std::ostream* os) {
  // Cuts values at 80 characters, as a data URL can run to megabytes, and prints a missing value
  // as null so that it differs from an empty string.
  auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + s->substr(0, 80) + "\"" : std::string("null"); };
  *os << "{path " << p.path << ", kind " << word(p.kind) << ", mime " << opt(p.mimeType) << ", url "
      << opt(p.dataUrl) << ", text " << opt(p.text) << ", truncated " << p.truncated << ", warning "
      << opt(p.warning) << "}";
}

namespace {

using namespace formats::fixtures;
using holven::testing::TempDir;
using platform::Fd;
using platform::IoError;
using platform::IoErrorKind;

// --- Image fixtures

Bytes minimal_gif() {
  // A 1x1 image. The flag byte 0x80 announces a global colour table, and its zero size bits mean
  // two entries, hence the six colour bytes that follow.
  Bytes g = text("GIF89a");
  put_le16(g, 1), put_le16(g, 1);
  append(g, bytes({0x80, 0, 0}));             // global table of two colours
  append(g, bytes({0, 0, 0, 255, 255, 255}));
  append(g, bytes({0x21, 0xf9, 4, 0, 0, 0, 0, 0}));  // graphic control extension
  append(g, bytes({0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0}));
  append(g, bytes({2, 2, 0x4c, 0x01, 0}));    // LZW minimum 2, one sub-block, terminator
  g.push_back(0x3b);
  return g;
}

Bytes minimal_bmp() {
  Bytes b = text("BM");
  // File size 58 is the 14-byte file header, the 40-byte info header and 4 bytes of pixels, which
  // start at 54. refusal tests change this size field, so it has to match the real length here.
  put_le32(b, 58), put_le32(b, 0), put_le32(b, 54);
  put_le32(b, 40), put_le32(b, 1), put_le32(b, 1);
  put_le16(b, 1), put_le16(b, 24);
  // The remaining six 4-byte fields of the info header, from compression on. The fields written
  // above take 16 bytes, and 16 + 24 = 40.
  append(b, Bytes(24));
  // One 24-bit pixel and a zero byte, because BMP rows are padded to a multiple of four.
  append(b, bytes({0, 0, 255, 0}));
  return b;
}

Bytes minimal_webp() { return riff("WEBP", riff_chunk("VP8L", bytes({0x2f, 0, 0, 0, 0x10, 0x07}))); }

// Without media, the file keeps its brands and metadata but has no mdat box, which a refusal case
// below relies on.
Bytes minimal_avif(bool with_media = true) {
  Bytes a = concat({ftyp("avif", {"mif1", "miaf"}), iso_box("meta", Bytes(12))});
  if (with_media) append(a, iso_box("mdat", bytes({1, 2, 3, 4})));
  return a;
}

// Uses the production encoder, so the expected URLs are only as good as the Base64 test with its
// literal vectors.
std::string data_url(std::string_view mime, const Bytes& b) { return "data:" + std::string(mime) + ";base64," + base64_encode(b); }

FilePreview preview_of(const std::string& path) {
  auto preview = build_inline_preview(platform::Env::real(), path);
  // A non-fatal check, because ASSERT macros cannot be used in a function that returns a value.
  // After a failure the caller gets a default FilePreview and its own comparison runs too.
  EXPECT_TRUE(preview.ok()) << path << ": " << (preview.ok() ? "" : preview.error().message);
  return preview.ok() ? *preview : FilePreview{};
}

TEST(Base64, EncodesTheStandardVectors) {
  // The lengths 0 to 6 cover each padding case. The last vector yields "/" characters, which tells
  // the standard alphabet from the URL one.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [plain, encoded] : vectors) EXPECT_EQ(base64_encode(text(plain)), encoded);
  // Across the encoder's internal blocks nothing is padded but the end.
  const std::string big = base64_encode(Bytes(3 * 1024 * 1024 + 2, 0));
  // The input leaves 2 bytes after the full groups of three, so it takes 1048577 groups of 4
  // characters and ends in a single "=". Finding the first "=" at the last position proves there
  // is none inside.
  EXPECT_EQ(big.size(), (3 * 1024 * 1024 + 3) / 3 * 4);
  EXPECT_EQ(big.find('='), big.size() - 1);
}

TEST(InlinePreview, ShowsValidatedImagesAsDataUrls) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes content;
    std::string_view mime;
  };
  // The last two rows use other extensions for JPEG and BMP, one in capitals. They must count as
  // matching, since the expected preview has no warning.
  const Case cases[] = {
      {"a.png", minimal_png(), "image/png"},     {"a.jpg", minimal_jpeg(), "image/jpeg"},
      {"a.gif", minimal_gif(), "image/gif"},     {"a.bmp", minimal_bmp(), "image/bmp"},
      {"a.webp", minimal_webp(), "image/webp"},  {"a.avif", minimal_avif(), "image/avif"},
      {"A.JFIF", minimal_jpeg(), "image/jpeg"},  {"a.dib", minimal_bmp(), "image/bmp"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.name, as_string(c.content));
    FilePreview expected{path, PreviewKind::Image, std::string(c.mime), data_url(c.mime, c.content), {}, false, {}};
    EXPECT_EQ(preview_of(path), expected) << c.name;
  }
}

TEST(InlinePreview, NotesAnExtensionThatDoesNotNameTheImage) {
  TempDir dir;
  // A trailing dot and a leading-dot name both count as having no extension. The extension in the
  // message is lower-cased, so .TXT is reported as .txt.
  const std::pair<const char*, const char*> cases[] = {
      {"photo.png", "Detected JPEG content does not match the .png filename extension"},
      {"photo", "Detected JPEG content, but the filename has no matching image extension"},
      {"photo.", "Detected JPEG content, but the filename has no matching image extension"},
      {".jpg", "Detected JPEG content, but the filename has no matching image extension"},
      {"photo.TXT", "Detected JPEG content does not match the .txt filename extension"},
  };
  for (const auto& [name, note] : cases) {
    const FilePreview p = preview_of(dir.write(name, as_string(minimal_jpeg())));
    EXPECT_EQ(p.kind, PreviewKind::Image) << name;
    // A misleading name costs only a warning; the image is still shown.
    EXPECT_TRUE(p.dataUrl.has_value()) << name;
    EXPECT_EQ(p.warning, std::optional<std::string>(note)) << name;
  }
}

TEST(InlinePreview, RefusesImagesWhoseStructureDoesNotClose) {
  TempDir dir;
  Bytes bad_crc = minimal_png();
  // The signature takes 8 bytes, IHDR 25, and the IDAT length and type 8, so the data starts at 41
  // and offset 42 is its second byte. The stored CRC no longer fits.
  bad_crc[42] ^= 1;  // a byte of the IDAT data
  Bytes bmp_size = minimal_bmp();
  // Declares 59 bytes where the file has 58.
  bmp_size[2] = 59;
  Bytes gif_tail = minimal_gif();
  gif_tail.push_back(0);
  Bytes gif_open = minimal_gif();
  gif_open.pop_back();
  Bytes gif_no_image = text("GIF87a");
  // Dimensions, no colour table, then the trailer at once: the blocks close, but there is no image
  // among them.
  append(gif_no_image, bytes({1, 0, 1, 0, 0, 0, 0, 0x3b}));
  const Bytes webp_no_bitstream = riff("WEBP", riff_chunk("ALPH", bytes({1, 2})));
  // A VP8X chunk needs 10 bytes. The pad byte makes 10 present in the file, but the size field
  // still says 9.
  const Bytes webp_short_vp8x = riff("WEBP", riff_chunk("VP8X", Bytes(9)));
  Bytes avif_large_box = concat({ftyp("avif"), iso_box("meta", Bytes(4))});
  // A size of 1 means that a 64-bit size follows. Here that is 16, just the header, so the media
  // box has no content.
  append(avif_large_box, bytes({0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 16}));
  const std::pair<const char*, Bytes> cases[] = {
      {"crc.png", bad_crc},
      {"tail.jpg", concat({minimal_jpeg(), bytes({0})})},
      {"size.bmp", bmp_size},
      {"tail.gif", gif_tail},
      {"open.gif", gif_open},
      {"empty.gif", gif_no_image},
      {"alpha.webp", webp_no_bitstream},
      {"vp8x.webp", webp_short_vp8x},
      {"nomedia.avif", minimal_avif(false)},
      {"large.avif", avif_large_box},
  };
  // Paired with cases by index, so a row added to one list needs its partner at the same place in
  // the other.
  const char* reasons[] = {
      "PNG boundary found but structural or CRC checks failed",
      "JPEG frame and scan structures close with EOI",
      "BMP header or declared bounds are invalid",
      "GIF block structure is incomplete or invalid",
      "GIF block structure is incomplete or invalid",
      "GIF block structure is incomplete or invalid",
      "WebP container has no complete image bitstream chunk",
      "WebP container has no complete image bitstream chunk",
      "AVIF container lacks complete metadata/media boxes",
      "AVIF container lacks complete metadata/media boxes",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = dir.write(cases[i].first, as_string(cases[i].second));
    FilePreview expected{path, PreviewKind::Unsupported, {}, {}, {}, false,
                         "Inline preview refused: " + std::string(reasons[i])};
    EXPECT_EQ(preview_of(path), expected) << cases[i].first;
  }
}

TEST(InlinePreview, ImageSizeLimitIsTwelveMebibytes) {
  TempDir dir;
  // A valid PNG padded with an ancillary chunk to exactly the limit.
  const Bytes head = concat({png_signature(), png_ihdr(1, 1, 8, 0), png_idat()});
  // The 12 bytes are the filler chunk's own length, type and CRC fields.
  const std::size_t filler = kMaxPreviewImageBytes - head.size() - 12 - png_iend().size();
  const Bytes at_limit = concat({head, png_chunk("teXt", Bytes(filler, 'x')), png_iend()});
  // If the arithmetic above were off by one, the case would test a size beside the limit, so the
  // test stops here.
  ASSERT_EQ(at_limit.size(), kMaxPreviewImageBytes);
  const FilePreview shown = preview_of(dir.write("big.png", as_string(at_limit)));
  EXPECT_EQ(shown.kind, PreviewKind::Image);
  ASSERT_TRUE(shown.dataUrl.has_value());
  // 12 MiB is 12582912 bytes, a multiple of 3, so it encodes to 16777216 characters without
  // padding.
  EXPECT_EQ(shown.dataUrl->size(), std::string("data:image/png;base64,").size() + (kMaxPreviewImageBytes + 2) / 3 * 4);

  // One byte more and the signature alone decides: kind and type are still reported, but there is
  // no data URL. The trailing byte itself is not what the warning names, since the structure is
  // not validated at this size.
  const std::string over = dir.write("bigger.png", as_string(concat({at_limit, bytes({0})})));
  FilePreview expected{over, PreviewKind::Image, "image/png", {}, {}, false,
                       "Image signature matched, but the file is too large for bounded structural validation and "
                       "inline preview"};
  EXPECT_EQ(preview_of(over), expected);
}

TEST(InlinePreview, TextFilesGiveBoundedExcerpts) {
  TempDir dir;
  std::string long_text(300000, 'a');
  const std::string path = dir.write("notes.txt", long_text);
  // The excerpt stops at 262144 bytes, 256 KiB, out of 300,000.
  FilePreview expected{path, PreviewKind::Text, "text/plain", {}, std::string(262144, 'a'), true,
                       "Preview is truncated; recovery copies the full file"};
  EXPECT_EQ(preview_of(path), expected);

  // The invalid byte becomes U+FFFD, three bytes in UTF-8. The text grows by that, yet is not
  // marked truncated.
  const std::string invalid = dir.write("bad.csv", "a,\xff,b");
  FilePreview whole{invalid, PreviewKind::Text, "text/plain", {}, "a,\xef\xbf\xbd,b", false, {}};
  EXPECT_EQ(preview_of(invalid), whole);

  const std::string empty = dir.write("empty.md", "");
  // An empty file has an empty text, which is distinct from the absent text of unsupported files.
  EXPECT_EQ(preview_of(empty), (FilePreview{empty, PreviewKind::Text, "text/plain", {}, "", false, {}}));
}

TEST(InlinePreview, TsFilesAreTransportStreamsTextOrNeither) {
  TempDir dir;
  // The .ts extension is shared by transport streams and TypeScript sources, so the content has to
  // decide. Ten packets of 188 bytes put a sync byte at a regular distance.
  const std::string clip = dir.write("clip.ts", as_string(ts_packets(10)));
  EXPECT_EQ(preview_of(clip),
            (FilePreview{clip, PreviewKind::Video, "video/mp2t", {}, {}, false,
                         "MPEG transport-stream content was verified; a safe inline video preview is not available yet"}));
  const std::string source = "export const answer: number = 42;\n";
  const std::string module = dir.write("module.ts", source);
  EXPECT_EQ(preview_of(module), (FilePreview{module, PreviewKind::Text, "text/plain", {}, source, false, {}}));
  std::mt19937 random(11);
  // Neither text nor regular sync bytes. The fixed seed keeps it that way on each run.
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string data = dir.write("data.TS", noise);
  EXPECT_EQ(preview_of(data),
            (FilePreview{data, PreviewKind::Unsupported, {}, {}, {}, false,
                         "The ambiguous .ts file does not contain enough bounded text or MPEG transport-stream evidence "
                         "for a safe preview"}));
}

TEST(InlinePreview, OtherFilesAreExplainedByTheirExtension) {
  TempDir dir;
  const std::pair<const char*, PreviewKind> groups[] = {
      {"report.docx", PreviewKind::Document}, {"movie.mkv", PreviewKind::Video},
      {"archive.zip", PreviewKind::Unsupported}, {"noextension", PreviewKind::Unsupported},
      {"scan.PDF", PreviewKind::Document},
  };
  for (const auto& [name, kind] : groups) {
    // The content is the same for each name and carries no image signature, so only the extension
    // can account for the different kinds.
    const std::string path = dir.write(name, "PK\x03\x04 not an image");
    EXPECT_EQ(preview_of(path), (FilePreview{path, kind, {}, {}, {}, false,
                                             "A safe inline preview is not available for this format yet"}))
        << name;
  }
  // An extension that promises an image gets a warning of its own, about the missing signature.
  const std::string fake = dir.write("fake.jpg", "just some text");
  EXPECT_EQ(preview_of(fake),
            (FilePreview{fake, PreviewKind::Unsupported, {}, {}, {}, false,
                         "Inline preview refused because the file does not have a supported image signature"}));
}

// A carved file is previewed against what its deep scan recorded: one whose
// first bytes no longer begin as that format (zeros where a power cut took
// the engine's output) is said to have lost what was found, whatever its
// route would be; one that still does, or of a format its content cannot
// tell, takes its usual route.
TEST(InlinePreview, ACarvedFileThatNoLongerBeginsAsItsFormatSaysSo) {
  TempDir dir;
  const std::string lost_jpeg =
      "The carved JPEG image no longer holds what the deep scan found: it may have been lost in a power cut or "
      "changed since. Run the deep scan again to find it";
  struct Case {
    const char* name;
    Bytes content;
    const char* carved_format;
    PreviewKind kind;
    std::string warning;
  } cases[] = {
      {"f0001.jpg", Bytes(4'096, 0), "jpeg", PreviewKind::Unsupported, lost_jpeg},
      {"f0002.jpg", Bytes(3, 0xff), "jpeg", PreviewKind::Unsupported, lost_jpeg},
      {"f0003.pdf", Bytes(900, 0), "pdf", PreviewKind::Unsupported,
       "The carved PDF document no longer holds what the deep scan found: it may have been lost in a power cut or "
       "changed since. Run the deep scan again to find it"},
      {"f0004.mov", Bytes(900, 0), "iso-bmff", PreviewKind::Video,
       "A safe inline preview is not available for this format yet"},
      {"f0005.pdf", text("%PDF-1.4 carved"), "pdf", PreviewKind::Document,
       "A safe inline preview is not available for this format yet"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.name, as_string(c.content));
    auto preview = build_inline_preview(platform::Env::real(), path, std::string(c.carved_format));
    ASSERT_TRUE(preview.ok()) << c.name;
    EXPECT_EQ(preview.value(), (FilePreview{path, c.kind, {}, {}, {}, false, c.warning})) << c.name;
  }
  // An intact carved JPEG must still give the normal data URL, so passing a recorded format does
  // not by itself hold anything back.
  const std::string whole = dir.write("f0006.jpg", as_string(minimal_jpeg()));
  auto carved = build_inline_preview(platform::Env::real(), whole, std::string("jpeg"));
  ASSERT_TRUE(carved.ok());
  EXPECT_EQ(carved.value().dataUrl, data_url("image/jpeg", minimal_jpeg()));
}

TEST(InlinePreview, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string target = dir.write("t.png", as_string(minimal_png()));
  // The link points to a valid PNG, so only its being a link can cause the refusal.
  const std::string link = dir.file("link.png");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir.file("pipe.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each name but the device's has a previewable extension, which must not matter: the file type
  // is checked first, and the result is an error, not a preview with a warning.
  for (const std::string& path : {link, dir.mkdir("folder.png"), fifo, std::string("/dev/zero")}) {
    auto preview = build_inline_preview(platform::Env::real(), path);
    ASSERT_FALSE(preview.ok()) << path;
    EXPECT_EQ(preview.error().kind, IoErrorKind::InvalidInput) << path;
    EXPECT_EQ(preview.error().message, "preview source must be a regular file") << path;
  }
  auto missing = build_inline_preview(platform::Env::real(), dir.file("gone.png"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

// Changes the file's length just before the whole-file read of an image.
class ChangingEnv : public platform::ForwardingEnv {
 public:
  ChangingEnv(std::string path, std::int64_t change) : ForwardingEnv(platform::Env::real()), path_(std::move(path)), change_(change) {}

  Result<std::size_t, IoError> read_at(const Fd& fd, void* b, std::size_t n, std::uint64_t at) override {
    // Reads up to the signature size pass untouched, so the image is first recognised in its
    // original state; the first larger read triggers the change. The flag is set before anything
    // else so that it happens once.
    if (n > kPreviewSignatureBytes && !changed_) {
      changed_ = true;
      // Stat, open and resize go straight to the wrapped environment, not through this class.
      auto info = base_.stat(fd);
      auto writer = base_.open(path_, platform::OpenOptions{.access = platform::Access::WriteOnly});
      if (info.ok() && writer.ok()) {
        // Computed in signed arithmetic because change may be -1, then converted back for
        // set_size.
        EXPECT_TRUE(base_.set_size(*writer, static_cast<std::uint64_t>(static_cast<std::int64_t>(info->size) + change_)).ok());
      }
    }
    return base_.read_at(fd, b, n, at);
  }

 private:
  std::string path_;
  std::int64_t change_;
  bool changed_ = false;
};

TEST(InlinePreview, NoticesAFileThatChangesWhileRead) {
  // One byte more, one byte less and a large growth: neither a short read nor extra data may pass
  // as the original file. A new directory and environment in each round reset both the file and
  // the one-time flag.
  for (std::int64_t change : {+1, -1, +100000}) {
    TempDir dir;
    const std::string path = dir.write("growing.png", as_string(minimal_png()));
    ChangingEnv env(path, change);
    auto preview = build_inline_preview(env, path);
    ASSERT_FALSE(preview.ok()) << change;
    EXPECT_EQ(preview.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(preview.error().message, "preview source changed while it was being inspected");
  }
}

TEST(InlinePreview, NonUtf8PathIsMadeValidText) {
  TempDir dir;
  // A lone 0xe9 is not valid UTF-8. The raw bytes must still be used to open the file, while the
  // reported path carries U+FFFD in their place.
  const std::string path = dir.write("caf\xe9.txt", "hello");
  const FilePreview p = preview_of(path);
  EXPECT_EQ(p.path, dir.path() + "/caf\xef\xbf\xbd.txt");
  EXPECT_EQ(p.kind, PreviewKind::Text);
}

// --- Real encoder output (ImageMagick), where it is installed.

bool imagemagick_available() {
  // The pipeline's status is that of grep, so a different program installed under that path does
  // not count as ImageMagick.
  return std::system("/usr/bin/convert -version 2>/dev/null | grep -q ImageMagick") == 0;
}

TEST(InlinePreview, AcceptsImagesFromARealEncoder) {
  if (!imagemagick_available()) GTEST_SKIP() << "ImageMagick (/usr/bin/convert) is not installed";
  TempDir dir;
  const std::pair<const char*, const char*> outputs[] = {
      {"real.jpg", "image/jpeg"}, {"real.png", "image/png"}, {"real.gif", "image/gif"},
      {"real.bmp", "image/bmp"},  {"real.webp", "image/webp"}, {"real.avif", "image/avif"},
  };
  for (const auto& [name, mime] : outputs) {
    const std::string path = dir.file(name);
    const std::string command = "/usr/bin/convert -size 24x16 gradient:red-blue '" + path + "' 2>/dev/null";
    // An installation may lack an encoder for some formats, such as WebP or AVIF. Those are passed
    // over one at a time, so the others are still checked.
    if (std::system(command.c_str()) != 0) {
      std::printf("skipping %s: this ImageMagick cannot write it\n", name);
      continue;
    }
    const FilePreview p = preview_of(path);
    EXPECT_EQ(p.kind, PreviewKind::Image) << name << ": " << p.warning.value_or("");
    EXPECT_EQ(p.mimeType, std::optional<std::string>(mime)) << name;
    // No warning means both that the structure was accepted and that the extension matches the
    // content.
    EXPECT_EQ(p.warning, std::nullopt) << name;
  }
}

}  // namespace
}  // namespace holven::preview
