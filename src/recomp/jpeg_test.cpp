// Baseline JPEG images from cjpeg, jpegtran and convert: the scan codec against libjpeg's
// own coefficients, the refusals, and JPEG records restored byte for byte in a fresh process.
#include <cstddef>
#include <cstdio>
#include <filesystem>

// After the two headers it needs and does not include.
#include <jpeglib.h>

#include "recomp/enc.h"
#include "recomp/jpeg.h"
#include "recomp/recordtestutil.h"

namespace morwend::recomp {
namespace {

using testing::readFile;
using testing::sh;

// The coefficient planes as libjpeg reads them: per component, its blocks in row order.
struct refPlanes {
  // One vector per component: its blocks in libjpeg's row-major order, 64 coefficients each, in
  // libjpeg's natural order.
  std::vector<std::vector<int16_t>> coef;
  // Width and height in blocks as libjpeg counts them, which may be smaller than the parser's
  // whole-MCU grid.
  std::vector<std::pair<int64_t, int64_t>> grid;
};

// Reads the quantised coefficients without decoding pixels, copying one block row at a time out of
// libjpeg's virtual arrays. libjpeg's standard error handler ends the process on a bad file, so
// only well-formed images should come here.
refPlanes libjpegCoefs(const std::vector<uint8_t>& f) {
  refPlanes r;
  jpeg_decompress_struct d;
  jpeg_error_mgr e;
  d.err = jpeg_std_error(&e);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, f.data(), static_cast<unsigned long>(f.size()));
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* arr = jpeg_read_coefficients(&d);
  for (int ci = 0; ci < d.num_components; ci++) {
    const jpeg_component_info& c = d.comp_info[ci];
    r.grid.emplace_back(c.width_in_blocks, c.height_in_blocks);
    auto& out = r.coef.emplace_back();
    for (JDIMENSION by = 0; by < c.height_in_blocks; by++) {
      // Only row by is requested, read-only, so row[0] is that block row.
      JBLOCKARRAY row = d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), arr[ci], by, 1, FALSE);
      for (JDIMENSION bx = 0; bx < c.width_in_blocks; bx++) out.insert(out.end(), row[0][bx], row[0][bx] + 64);
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return r;
}

// Used to splice a header, a rebuilt scan and a trailer into a file.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, std::span<const uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Jpeg : public ::testing::Test {
 public:
  core::testing::TempDir dir;

  // The file made by a shell command that writes to $OUT.
  std::vector<uint8_t> make(const std::string& cmd) {
    // Removing the old output first keeps a failing command from handing back the previous test's
    // image.
    std::string out = dir / "made.jpg";
    std::filesystem::remove(out);
    // Running in the temporary directory keeps intermediates such as s.ppm there.
    EXPECT_TRUE(sh("cd " + dir.path() + " && OUT=" + out + " && " + cmd)) << cmd;
    return readFile(out);
  }
  std::vector<uint8_t> cjpeg(const std::string& image, const std::string& opts) {
    return make("convert " + image + " src.ppm && cjpeg " + opts + " src.ppm > $OUT");
  }

  // Transform gives a stream with a JPEG record that a fresh process restores to file.
  void recordsAndRestores(const std::vector<uint8_t>& file, int wantJPEG = 1) {
    // wantJPEG counts JPEG records: an archive with two copies of an image expects two.
    auto t = Transform(file);
    ASSERT_TRUE(t.ok);
    testing::recordCount n;
    testing::countRecords(t.stream, n);
    EXPECT_EQ(n.jpeg, wantJPEG);
    EXPECT_EQ(testing::restoreInChild(dir, t.stream), file);
  }

  // An accepted image: coefficients equal to libjpeg's, the scan rebuilt exactly, and the
  // whole file recorded and restored.
  void accepted(const std::string& name, const std::vector<uint8_t>& f) {
    SCOPED_TRACE(name);
    ASSERT_GT(f.size(), 100u);
    jpegInfo info;
    // boundByScan is true, as in the record path, so an image accepted here can also be recorded.
    ASSERT_TRUE(parseJPEG(f, info, true));
    ASSERT_TRUE(info.decodeScan());
    auto ref = libjpegCoefs(f);
    ASSERT_EQ(ref.coef.size(), info.comps.size());
    for (size_t ci = 0; ci < info.comps.size(); ci++) {
      auto& c = info.comps[ci];
      auto [w, h] = ref.grid[ci];
      // The parser pads planes to whole MCUs. In a 17x17 4:2:0 image the luma plane is 4x4 blocks
      // while libjpeg reports 3x3, so only libjpeg's part is compared.
      ASSERT_LE(w, c.bw);
      ASSERT_LE(h, c.bh);
      // The reference is indexed with libjpeg's width w, and the parser's block with its own bw.
      for (int64_t by = 0; by < h; by++)
        for (int64_t bx = 0; bx < w; bx++)
          ASSERT_TRUE(std::equal(c.block(bx, by), c.block(bx, by) + 64, ref.coef[ci].data() + 64 * (by * w + bx)))
              << "component " << ci << " block " << bx << "," << by;
    }
    auto again = info.encodeScan();
    // The rebuilt scan must equal the original byte for byte, markers and padding included.
    ASSERT_TRUE(std::equal(again.begin(), again.end(), info.scan.begin(), info.scan.end()));
    recordsAndRestores(f);
  }

  // Left as it is: no JPEG body, and a file of only this image is stored plain.
  void refused(const std::string& name, const std::vector<uint8_t>& f) {
    SCOPED_TRACE(name);
    ASSERT_GT(f.size(), 100u);
    // Both must fail: no record body, and Transform reports nothing gained for a file holding only
    // this image.
    EXPECT_FALSE(encodeJPEG(f));
    EXPECT_FALSE(Transform(f).ok);
  }
};

TEST_F(Jpeg, PeerToolImagesMatchLibjpegAndRestore) {
  struct tc {
    std::string name, cmd;
  };
  std::vector<tc> cases;
  for (int q : {5, 25, 50, 75, 90, 100})
    cases.push_back(
        {"rose q" + std::to_string(q), "convert rose: s.ppm && cjpeg -quality " + std::to_string(q) + " s.ppm > $OUT"});
  for (const char* s : {"1x1", "2x1", "2x2"})
    cases.push_back(
        {std::string("wizard ") + s, std::string("convert wizard: s.ppm && cjpeg -sample ") + s + " s.ppm > $OUT"});
  std::string plasma = "convert -seed 7 -size 96x80 plasma:fractal s.ppm && ";
  cases.insert(cases.end(), {
                                {"logo", "convert logo: s.ppm && cjpeg s.ppm > $OUT"},
                                {"grayscale", plasma + "cjpeg -grayscale s.ppm > $OUT"},
                                {"optimized tables", plasma + "cjpeg -optimize -quality 95 s.ppm > $OUT"},
                                {"restart every MCU", plasma + "cjpeg -restart 1 s.ppm > $OUT"},
                                {"restart every 4 rows", plasma + "cjpeg -restart 4B -sample 2x2 s.ppm > $OUT"},
                                {"grayscale restarts", plasma + "cjpeg -grayscale -restart 3 s.ppm > $OUT"},
                                {"CMYK", "convert rose: -colorspace CMYK $OUT"},
                                {"17x9 grey", "convert -size 17x9 gradient: s.pgm && cjpeg s.pgm > $OUT"},
                                {"17x17 4:2:0",
                                 "convert -seed 3 -size 17x17 plasma:fractal s.ppm && "
                                 "cjpeg -sample 2x2 s.ppm > $OUT"},
                                {"jpegtran -copy all with a comment and EXIF",
                                 "convert rose: -set comment kept a.jpg && (printf '\\377\\330\\377\\341\\000\\020"
                                 "Exif\\000\\000MM\\000*\\000\\000\\000\\010'; tail -c +3 a.jpg) > e.jpg && "
                                 "jpegtran -copy all e.jpg > $OUT"},
                                {"jpegtran -optimize", "convert rose: a.jpg && jpegtran -optimize a.jpg > $OUT"},
                            });
  // Each command writes $OUT through make, so every case starts from a freshly generated image.
  for (auto& c : cases) accepted(c.name, make(c.cmd));

  // Bytes after the end-of-image marker travel in the trailer.
  auto tail = cjpeg("rose:", "-quality 60") + testing::text(300, 4);
  accepted("bytes after EOI", tail);
  jpegInfo info;
  ASSERT_TRUE(parseJPEG(tail, info, true));
  // The trailer runs from FF D9 to the end: its two marker bytes plus the 300 appended bytes.
  EXPECT_EQ(info.trailer.size(), 302u);
}

std::vector<std::string> jpegsUnder(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error code makes a missing folder yield an empty list instead of throwing. The sort below
  // keeps the order stable between runs.
  for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    auto p = e.path().string();
    if (e.is_regular_file() && (p.ends_with(".jpg") || p.ends_with(".jpeg"))) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every image that qualifies is checked as above; the others must be what the parser refuses
// (progressive and the like) and restore as stored.
void Jpeg_corpus(Jpeg& t, const std::vector<std::string>& files, int& recorded) {
  for (auto& p : files) {
    auto f = readFile(p);
    // An image that encodeJPEG refuses must become acceptable once jpegtran rewrites it as
    // baseline.
    if (encodeJPEG(f)) {
      recorded++;
      t.accepted(p, f);
      continue;
    }
    SCOPED_TRACE(p);
    // Not baseline: jpegtran's baseline copy of it is.
    auto base = t.make("jpegtran -copy all " + p + " > $OUT");
    t.accepted(p + " as baseline", base);
  }
}

TEST_F(Jpeg, ImageMagickDocumentationImages) {
  auto files = jpegsUnder("/usr/share/doc/imagemagick-6-doc");
  // An empty list means the corpus is absent, which is a failure here, not a skip.
  if (files.empty()) GTEST_FAIL() << "imagemagick-6-doc is not installed (run scripts/setup)";
  int recorded = 0;
  Jpeg_corpus(*this, files, recorded);
  EXPECT_GT(recorded, 0);
}

// The large photographs, slow (MORWEND_SLOW=1); one of them is progressive.
TEST_F(Jpeg, SlowWallpapers) {
  if (!std::getenv("MORWEND_SLOW")) GTEST_SKIP() << "slow: runs with MORWEND_SLOW=1 (scripts/slow, ctest -L slow)";
  auto files = jpegsUnder("/usr/share/backgrounds");
  int recorded = 0;
  Jpeg_corpus(*this, files, recorded);
  EXPECT_GT(recorded, 0);
}

TEST_F(Jpeg, GridsOfTheFrame) {
  jpegInfo grey, sub;
  // 17x9 grey: ceil(17/8) = 3 by ceil(9/8) = 2 blocks, giving six MCUs of one block each.
  auto g = make("convert -size 17x9 gradient: s.pgm && cjpeg s.pgm > $OUT");
  ASSERT_TRUE(parseJPEG(g, grey, true));
  EXPECT_EQ(grey.comps[0].bw, 3);
  EXPECT_EQ(grey.comps[0].bh, 2);
  EXPECT_EQ(grey.mcusX * grey.mcusY, 6);
  // A grey image marked 2x2 still has one block an MCU.
  auto g22 = make("convert -size 17x9 gradient: s.pgm && cjpeg -sample 2x2 s.pgm > $OUT");
  // A lone component marked 2x2 is expected to get h = 1, so the MCU count stays six.
  ASSERT_TRUE(parseJPEG(g22, grey, true));
  EXPECT_EQ(grey.mcusX * grey.mcusY, 6);
  EXPECT_EQ(grey.comps[0].h, 1);
  // With 2x2 sampling an MCU spans 16x16 pixels: 2x2 MCUs, 4x4 = 16 luma blocks, and 2x2 = 4
  // blocks per chroma plane.
  auto s = make("convert -seed 3 -size 17x17 plasma:fractal s.ppm && cjpeg -sample 2x2 s.ppm > $OUT");
  ASSERT_TRUE(parseJPEG(s, sub, true));
  EXPECT_EQ(sub.mcusX, 2);
  EXPECT_EQ(sub.mcusY, 2);
  EXPECT_EQ(sub.comps[0].bw * sub.comps[0].bh, 16);
  EXPECT_EQ(sub.comps[1].bw * sub.comps[1].bh, 4);
  EXPECT_EQ(sub.comps[2].bw * sub.comps[2].bh, 4);
}

TEST_F(Jpeg, OtherCodingsStayAsTheyAre) {
  std::string plasma = "convert -seed 1 -size 80x64 plasma:fractal s.ppm && cjpeg ";
  // The scans file gives each component a scan of its own, which makes the image non-interleaved.
  refused("progressive", make(plasma + "s.ppm > a.jpg && jpegtran -progressive a.jpg > $OUT"));
  refused("arithmetic", make(plasma + "s.ppm > a.jpg && jpegtran -arithmetic a.jpg > $OUT"));
  refused("non-interleaved",
          make(plasma + "s.ppm > a.jpg && printf '0;\\n1;\\n2;\\n' > scans && jpegtran -scans scans a.jpg > $OUT"));

  auto r = make(plasma + "-restart 1 s.ppm > $OUT");
  jpegInfo info;
  ASSERT_TRUE(parseJPEG(r, info, true));
  // The restart search below starts past the header, so header bytes cannot match.
  size_t hdr = info.header.size();
  // The first restart marker renumbered as the second.
  auto bad = r;
  static constexpr uint8_t rst0[2] = {0xFF, 0xD0};
  auto at = std::search(bad.begin() + static_cast<ptrdiff_t>(hdr), bad.end(), rst0, rst0 + 2);
  ASSERT_NE(at, bad.end());
  // D0 becomes D1, so the first restart carries the number due second.
  at[1] = 0xD1;
  refused("misnumbered restart", bad);
  // A restart marker dropped.
  auto dropped = r;
  // at points into bad, so its offset is reused to erase the same two bytes from an unaltered
  // copy.
  dropped.erase(dropped.begin() + (at - bad.begin()), dropped.begin() + (at - bad.begin()) + 2);
  refused("missing restart", dropped);

  // The same scan padded with zeros round-trips with zero padding; half ones and half zeros
  // (the segment before the first restart zero-padded) is refused.
  ASSERT_TRUE(info.decodeScan());
  // cjpeg pads with one-bits; clearing the flag makes encodeScan pad every segment with zeros.
  EXPECT_TRUE(info.padOnes);
  info.padOnes = false;
  auto zeros = info.encodeScan();
  ASSERT_NE(zeros, std::vector<uint8_t>(info.scan.begin(), info.scan.end()));
  std::vector<uint8_t> head(info.header.begin(), info.header.end());
  auto zeroFile = head + zeros + info.trailer;
  jpegInfo z;
  ASSERT_TRUE(parseJPEG(zeroFile, z, true));
  ASSERT_TRUE(z.decodeScan());
  EXPECT_FALSE(z.padOnes);
  recordsAndRestores(zeroFile);
  // A padding flag byte other than 1 means zeros.
  auto body = encodeJPEG(zeroFile);
  ASSERT_TRUE(body);
  jpegInfo zb;
  ASSERT_TRUE(parseJPEG(zeroFile, zb, true));
  std::vector<uint8_t> lead;
  // Body layout: uvarint header size, header, uvarint trailer size, trailer, then the padding
  // flag. Summing both uvarint lengths with the two sizes gives the flag's offset.
  core::putUvarint(lead, zb.header.size());
  core::putUvarint(lead, zb.trailer.size());
  size_t flagAt = lead.size() + zb.header.size() + zb.trailer.size();
  ASSERT_EQ((*body)[flagAt], 0);
  (*body)[flagAt] = 2;
  auto back = decodeJPEG(*body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, zeroFile);

  // Returns the offset just past the first FF D0, or the length when there is none.
  auto firstRst = [](std::span<const uint8_t> s) {
    for (size_t i = 0; i + 1 < s.size(); i++)
      if (s[i] == 0xFF && s[i + 1] == 0xD0) return i + 2;
    return s.size();
  };
  std::span<const uint8_t> ones = info.scan;
  // The zero-padded first segment joined to the ones-padded rest gives a scan with no single
  // padding rule, so decodeScan must fail.
  std::vector<uint8_t> mixed(zeros.begin(), zeros.begin() + static_cast<ptrdiff_t>(firstRst(zeros)));
  mixed.insert(mixed.end(), ones.begin() + static_cast<ptrdiff_t>(firstRst(ones)), ones.end());
  auto mixedFile = head + mixed + info.trailer;
  jpegInfo m;
  ASSERT_TRUE(parseJPEG(mixedFile, m, true));
  EXPECT_FALSE(m.decodeScan());
  refused("mixed padding", mixedFile);
}

// A frame header alone claims the planes; a few bytes may claim tens of gigabytes.
TEST_F(Jpeg, HugeFrameClaimsAreRefusedBothWays) {
  auto real = cjpeg("rose:", "-grayscale");
  jpegInfo info;
  ASSERT_TRUE(parseJPEG(real, info, true));
  // The same image with its frame header's height and width replaced.
  auto claim = [&](int w, int h) {
    auto f = real;
    for (size_t i = 2; i + 9 < f.size(); i++) {
      if (f[i] == 0xFF && f[i + 1] == 0xC0) {
        f[i + 5] = static_cast<uint8_t>(h >> 8);
        f[i + 6] = static_cast<uint8_t>(h);
        f[i + 7] = static_cast<uint8_t>(w >> 8);
        f[i + 8] = static_cast<uint8_t>(w);
        break;
      }
    }
    return f;
  };
  // A decode body built from the altered header, with the original trailer and flag 1. The bytes
  // follow info's sizes, which the patch leaves unchanged.
  auto bodyOf = [&](const std::vector<uint8_t>& f) {
    std::vector<uint8_t> b;
    core::putUvarint(b, info.header.size());
    b.insert(b.end(), f.begin(), f.begin() + static_cast<ptrdiff_t>(info.header.size()));
    core::putUvarint(b, info.trailer.size());
    b.insert(b.end(), info.trailer.begin(), info.trailer.end());
    b.push_back(1);
    return b;
  };
  struct tc {
    const char* name;
    int w, h;
    bool encodes, decodes;
  };
  // 65535x65535 grey is 8192 x 8192 = 67,108,864 blocks. 16392x16384 is 2049 x 2048 = 4,196,352,
  // just over 4,194,304. 4096x1024 is 65,536 blocks: under the cap, but only the encoder checks it
  // against the scan size.
  std::vector<tc> cases = {
      {"65535 x 65535", 65535, 65535, false, false},
      {"just above 4,194,304 blocks", 16392, 16384, false, false},
      {"more blocks than 4 x the scan's bytes", 4096, 1024, false, true},
  };
  core::testing::AllocationProbe probe;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = claim(c.w, c.h);
    jpegInfo i;
    EXPECT_EQ(parseJPEG(f, i, true), c.encodes);
    EXPECT_FALSE(encodeJPEG(f));
    auto d = decodeJPEG(bodyOf(f));
    if (c.decodes) {
      EXPECT_TRUE(d);
    } else {
      ASSERT_FALSE(d);
      EXPECT_TRUE(core::same(d.error(), errBadJPEGHeader));
    }
  }
  if (core::testing::AllocationProbe::available()) {
    // A refused claim must be turned down before allocation: the 65535-square planes alone would
    // take 8 GiB at 128 bytes a block.
    EXPECT_LT(probe.largest(), size_t(64) << 20);
  }
}

TEST_F(Jpeg, InsideZipTarAndPdf) {
  auto photo = make("convert -seed 5 -size 120x90 plasma:fractal s.ppm && cjpeg -quality 85 s.ppm > $OUT");
  std::string d = dir.path();
  core::testing::put(d + "/photo.jpg", {reinterpret_cast<const char*>(photo.data()), photo.size()});
  // zip -0 stores without compression, so both copies stay whole JPEGs and give two records.
  ASSERT_TRUE(sh("cd " + d +
                 " && cp photo.jpg b.jpg && zip -q -0 s.zip photo.jpg b.jpg && "
                 "tar --format=ustar -cf t.tar photo.jpg"));
  // ImageMagick's policy forbids writing PDF here: a one-page PDF around the image, put in
  // order (cross-reference table, stream lengths) by qpdf.
  std::string img(photo.begin(), photo.end());
  std::string content = "q 120 0 0 90 0 0 cm /Im0 Do Q";
  // The image goes in unchanged as a DCTDecode stream whose Length is the JPEG's size.
  core::testing::put(
      d + "/raw.pdf",
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] "
      "/Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 120 90] /Resources << /XObject "
      "<< /Im0 4 0 R >> >> /Contents 5 0 R >>\nendobj\n4 0 obj\n<< /Type /XObject /Subtype /Image /Width 120 "
      "/Height 90 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " +
          std::to_string(img.size()) + " >>\nstream\n" + img + "\nendstream\nendobj\n5 0 obj\n<< /Length " +
          std::to_string(content.size()) + " >>\nstream\n" + content +
          "\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n");
  sh("cd " + d + " && qpdf raw.pdf x.pdf 2> /dev/null");
  recordsAndRestores(readFile(d + "/s.zip"), 2);
  recordsAndRestores(readFile(d + "/t.tar"));
  recordsAndRestores(readFile(d + "/x.pdf"));
}

}  // namespace
}  // namespace morwend::recomp
