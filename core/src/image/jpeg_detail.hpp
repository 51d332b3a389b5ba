#pragma once
// libjpeg's error handling, shared by the JPEG writer and the direct JPEG decode.

#include <cstdio>  // jpeglib.h needs FILE declared first

#include <jpeglib.h>

#include <csetjmp>

namespace tarnwick::img::detail {

// The error manager of one compression or decompression. A libjpeg error formats its
// message into `text` and leaves through longjmp to `jump`, which the caller sets with
// setjmp in the function that calls libjpeg: nothing with a destructor may live between.
struct JpegErrors {
    jpeg_error_mgr mgr{};  // first, so that libjpeg's pointer to it leads back here
    std::jmp_buf jump{};
    char text[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] inline void jpeg_fail(j_common_ptr c) {
    auto* e = reinterpret_cast<JpegErrors*>(c->err);
    c->err->format_message(c, e->text);
    std::longjmp(e->jump, 1);
}

// Damaged data that libjpeg only warns about (and fills with grey) fails as an error does.
inline void jpeg_warning_fails(j_common_ptr c, int level) {
    if (level < 0) jpeg_fail(c);
}

// The manager for a `jpeg_*_struct::err`; with `warnings_fail`, warnings fail too.
inline jpeg_error_mgr* jpeg_errors(JpegErrors& e, bool warnings_fail) {
    jpeg_error_mgr* mgr = jpeg_std_error(&e.mgr);
    mgr->error_exit = jpeg_fail;
    if (warnings_fail) mgr->emit_message = jpeg_warning_fails;
    return mgr;
}

}  // namespace tarnwick::img::detail
