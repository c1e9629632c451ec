"""Routes, static files and CAPTCHA media, through the running server."""

import os
import re
import struct
import unittest

from harness import Tarvo, input_value, read_bytes


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    return struct.unpack(">II", data[16:24])


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Tarvo("-ext", "pdf").start()
        os.makedirs(cls.server.path("files"), exist_ok=True)
        with open(cls.server.path("files", "a.pdf"), "wb") as f:
            f.write(b"%PDF-1.4 test")
        with open(cls.server.path("files", "a.PDF"), "wb") as f:
            f.write(b"%PDF-1.4 upper")
        os.makedirs(cls.server.path("static", "css"), exist_ok=True)
        for name in ("site.css", os.path.join("css", "site.css")):
            with open(cls.server.path("static", name), "w") as f:
                f.write("body { color: red }")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.browser = self.server.client()

    def assertHome(self, response, status=301):
        self.assertEqual((response.status, response.header("Location")), (status, "/"))

    def test_unclean_paths_redirect_to_their_clean_form(self):
        cases = [("/static//css/site.css", "/static/css/site.css"),
                 ("/static/css/../css/site.css?v=1", "/static/css/site.css?v=1"),
                 ("/a/./b//", "/a/b/")]
        for path, location in cases:
            with self.subTest(path=path):
                r = self.browser.get(path)
                self.assertEqual((r.status, r.header("Location"), r.body), (301, location, b""))

    def test_static_files(self):
        r = self.browser.get("/static/css/site.css")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/css; charset=utf-8")
        self.assertIsNotNone(r.header("Last-Modified"))
        icon = self.browser.get("/favicon.ico")
        self.assertEqual(icon.status, 200)
        self.assertEqual(icon.body, read_bytes(self.server.path("static", "favicon.ico")))

    def test_only_the_home_page_is_never_stored(self):
        for method, path in [("GET", "/"), ("GET", "/?status=1"), ("GET", "/?status=0&r=3"), ("HEAD", "/")]:
            with self.subTest(method=method, path=path):
                r = self.browser.request(method, path)
                self.assertEqual((r.status, r.header("Cache-Control")), (200, "no-store"))
        for path in ["/static/css/site.css", "/robots.txt", "/nowhere"]:
            with self.subTest(path=path):
                self.assertIsNone(self.browser.get(path).header("Cache-Control"))

    def test_paths_that_fit_no_route_go_home(self):
        self.assertHome(self.browser.get("/static/site.css"))
        self.assertHome(self.browser.get("/anything/send/"))
        self.assertHome(self.browser.get("/a/b/send"))
        self.assertHome(self.browser.request("HEAD", "/favicon.ico"))
        token = input_value(self.browser.get("/").text, "tarvo")
        self.assertHome(self.browser.post("/robots.txt", {"tarvo": token}))

    def test_send_path_with_get_is_a_bad_method(self):
        r = self.browser.get("/anything/send")
        self.assertEqual((r.status, r.header("Location")), (302, "/?status=0&r=1#contact"))

    def test_extra_files_by_extension(self):
        r = self.browser.get("/files/a.pdf")
        self.assertEqual((r.status, r.body), (200, b"%PDF-1.4 test"))
        self.assertHome(self.browser.get("/files/a.PDF"))

    def test_not_found_is_logged_with_the_host_name(self):
        self.browser.get("/nothing%3Cb%3Ehere%3C/b%3E", headers={"Host": "example.org:8080"})
        self.server.stderr.wait_for(
            r'"tarvo-tests/1" from 127\.0\.0\.1:\d+ hit "nothing<b>here</b>" on domain: "example\.org"\n')

    def test_captcha_media(self):
        captcha_id = input_value(self.browser.get("/").text, "captchaId")
        png = self.browser.get(f"/captcha/{captcha_id}.png")
        self.assertEqual(png.header("Content-Type"), "image/png")
        self.assertEqual(png_size(png.body), (240, 90))
        for name, value in [("Cache-Control", "no-cache, no-store, must-revalidate"), ("Pragma", "no-cache"),
                            ("Expires", "0")]:
            self.assertEqual(png.header(name), value)
        self.assertIsNone(png.header("Last-Modified"))
        wav = self.browser.get(f"/captcha/{captcha_id}.wav?lang=RU")
        self.assertEqual(wav.header("Content-Type"), "audio/x-wav")
        self.assertEqual(wav.body[:4] + wav.body[8:12], b"RIFFWAVE")
        download = self.browser.get(f"/captcha/download/{captcha_id}.wav")
        self.assertEqual(download.header("Content-Type"), "application/octet-stream")
        part = self.browser.get(f"/captcha/{captcha_id}.wav", headers={"Range": "bytes=0-3"})
        self.assertEqual((part.status, part.body), (206, b"RIFF"))

    def test_unknown_captcha_is_an_empty_picture(self):
        r = self.browser.get("/captcha/AAAAAAAAAAAAAAAAAAAA.png")
        self.assertEqual((r.status, r.header("Content-Type"), r.body), (200, "image/png", b""))


class ExtraFilesPatterns(unittest.TestCase):
    def test_regex_only_inside_a_variable(self):
        for ext, status in [("pdf|txt|html", 301), ("{ext:pdf|txt|html}", 200)]:
            with self.subTest(ext=ext), Tarvo("-ext", ext) as t:
                os.makedirs(t.path("files"))
                with open(t.path("files", "a.pdf"), "w") as f:
                    f.write("x")
                self.assertEqual(t.client().get("/files/a.pdf").status, status)


if __name__ == "__main__":
    unittest.main()
