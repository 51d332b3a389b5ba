// The codecs' own floor for a resize-and-convert job, for bench/convert_compare.py: the
// JPEG decoder reading a file at a reduced scale, and the WebP / JPEG encoders taking an
// already resized image, each called directly with its library's defaults and nothing
// around it. Times are taken inside the process (the caller adds a program's start-up) and
// printed as one JSON object in seconds.
//
//   codec_floor decode <in.jpg> <scale denominator 1|2|4|8>
//   codec_floor encode <in.ppm> webp|jpeg <quality>

#include <cstdio>  // jpeglib.h needs FILE declared first

#include <jpeglib.h>
#include <webp/encode.h>

#include <chrono>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "codec_floor: %s\n", what.c_str());
    std::exit(1);
}

std::vector<unsigned char> read_all(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) die(std::string("cannot open ") + path);
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    std::vector<unsigned char> bytes(size_t(size > 0 ? size : 0));
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) die(std::string("cannot read ") + path);
    std::fclose(f);
    return bytes;
}

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void on_jpeg_error(j_common_ptr c) {
    char text[JMSG_LENGTH_MAX];
    c->err->format_message(c, text);
    std::fprintf(stderr, "codec_floor: %s\n", text);
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}

// Reads the file and decodes it to 8-bit RGB rows at 1/denom of its size.
int decode(const char* path, int denom) {
    const auto start = Clock::now();
    const std::vector<unsigned char> bytes = read_all(path);
    const double read_s = since(start);
    const auto t0 = Clock::now();
    jpeg_decompress_struct d{};
    JpegError err{};
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return 1;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), bytes.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    d.scale_num = 1;
    d.scale_denom = unsigned(denom);
    jpeg_start_decompress(&d);
    const size_t stride = size_t(d.output_width) * size_t(d.output_components);
    std::vector<unsigned char> pixels(stride * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = pixels.data() + size_t(d.output_scanline) * stride;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    const unsigned w = d.output_width, h = d.output_height;
    jpeg_destroy_decompress(&d);
    std::printf("{\"read_s\": %.6f, \"decode_s\": %.6f, \"width\": %u, \"height\": %u}\n", read_s, since(t0), w, h);
    return 0;
}

// A binary PPM (P6, maxval 255; comment lines allowed in the header) as RGB rows.
std::vector<unsigned char> read_ppm(const char* path, int& w, int& h) {
    const std::vector<unsigned char> bytes = read_all(path);
    size_t i = 2;
    auto number = [&]() -> long {
        for (;;) {
            while (i < bytes.size() && std::isspace(bytes[i])) ++i;
            if (i < bytes.size() && bytes[i] == '#') {
                while (i < bytes.size() && bytes[i] != '\n') ++i;
                continue;
            }
            break;
        }
        long v = -1;
        while (i < bytes.size() && std::isdigit(bytes[i])) v = (v < 0 ? 0 : v * 10) + (bytes[i++] - '0');
        return v;
    };
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') die(std::string("not a binary PPM: ") + path);
    w = int(number());
    h = int(number());
    if (number() != 255 || w <= 0 || h <= 0) die(std::string("not an 8-bit binary PPM: ") + path);
    const size_t offset = i + 1;  // one whitespace byte ends the header
    const size_t need = size_t(w) * size_t(h) * 3;
    if (bytes.size() < offset + need) die(std::string("short PPM: ") + path);
    return {bytes.begin() + long(offset), bytes.begin() + long(offset + need)};
}

int encode(const char* path, const std::string& format, int quality) {
    int w = 0, h = 0;
    const std::vector<unsigned char> rgb = read_ppm(path, w, h);
    const auto t0 = Clock::now();
    size_t out_size = 0;
    if (format == "webp") {
        WebPConfig config;
        WebPPicture pic;
        if (!WebPConfigInit(&config) || !WebPPictureInit(&pic)) die("libwebp version mismatch");
        config.quality = float(quality);
        pic.width = w;
        pic.height = h;
        if (!WebPPictureImportRGB(&pic, rgb.data(), w * 3)) die("WebPPictureImportRGB failed");
        WebPMemoryWriter writer;
        WebPMemoryWriterInit(&writer);
        pic.writer = WebPMemoryWrite;
        pic.custom_ptr = &writer;
        if (!WebPEncode(&config, &pic)) die("WebPEncode failed");
        out_size = writer.size;
        WebPPictureFree(&pic);
        WebPMemoryWriterClear(&writer);
    } else if (format == "jpeg") {
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* mem = nullptr;
        unsigned long mem_size = 0;
        jpeg_mem_dest(&c, &mem, &mem_size);
        c.image_width = JDIMENSION(w);
        c.image_height = JDIMENSION(h);
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, quality, TRUE);
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = const_cast<unsigned char*>(rgb.data()) + size_t(c.next_scanline) * size_t(w) * 3;
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        out_size = mem_size;
        jpeg_destroy_compress(&c);
        std::free(mem);
    } else {
        die("unknown format " + format);
    }
    std::printf("{\"encode_s\": %.6f, \"bytes\": %zu}\n", since(t0), out_size);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "decode" && argc == 4) return decode(argv[2], std::atoi(argv[3]));
    if (mode == "encode" && argc == 5) return encode(argv[2], argv[3], std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: %s decode <in.jpg> <scale denominator>\n"
                 "       %s encode <in.ppm> webp|jpeg <quality>\n",
                 argv[0], argv[0]);
    return 2;
}
