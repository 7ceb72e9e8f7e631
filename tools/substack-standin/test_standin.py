#!/usr/bin/env python3
"""Self-test of the Substack stand-in: starts the real script and talks HTTP to it with urllib."""

import base64
import http.client
import http.cookiejar
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin.py")
DOC = {"attrs": {"schemaVersion": "v1"},
       "content": [{"content": [{"text": "Hello", "type": "text"}], "type": "paragraph"},
                   {"content": [{"content": [{"text": "quoted", "type": "text"}], "type": "paragraph"}],
                    "type": "blockquote"}],
       "type": "doc"}


def start_standin(*args):
    proc = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", "--print-port", *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    port = int(proc.stdout.readline())
    return proc, port


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class StandinTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.port = start_standin()
        cls.origin = f"http://127.0.0.1:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(10)
        cls.proc.stdout.close()
        cls.proc.stderr.close()

    def setUp(self):
        self.control("POST", "reset")
        self.sid = self.control("POST", "sessions")["token"]

    # --- helpers --------------------------------------------------------------------------------------------

    def call(self, method, path, body=None, cookie=None, raw=None, timeout=30):
        """(status, headers, text) of one request; body is JSON-encoded unless raw text is given."""
        data = raw.encode() if raw is not None else (None if body is None else json.dumps(body).encode())
        request = urllib.request.Request(self.origin + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if cookie is not None:
            request.add_header("Cookie", cookie)
        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(request, timeout=timeout) as response:
                return response.status, response.headers, response.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read().decode()

    def api(self, method, path, body=None, raw=None):
        status, _, text = self.call(method, path, body, cookie=f"substack.sid={self.sid}", raw=raw)
        return status, (json.loads(text) if text else None)

    def control(self, method, name, body=None, query=""):
        status, _, text = self.call(method, "/__standin/" + name + query, body)
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def in_background(self, call):
        """Runs `call` on a thread of its own: the thread, and its "answer" or "error" once it ends."""
        outcome = {}

        def run():
            try:
                outcome["answer"] = call()
            except Exception as e:  # the connection is dropped without an answer
                outcome["error"] = e

        thread = threading.Thread(target=run)
        thread.start()
        return thread, outcome

    def requests_log(self, path=None):
        query = "?path=" + urllib.request.quote(path) if path else ""
        return self.control("GET", "requests", query=query)["requests"]

    def create_draft(self, trigger="2030-01-02T08:30:00.000Z", **extra):
        body = {"bodyJson": DOC, "replyMinimumRole": "everyone", "surface": "feed", "tabId": "for-you",
                "trigger_at": trigger, **extra}
        status, answer = self.api("POST", "/api/v1/comment/draft", body)
        self.assertEqual(status, 200, answer)
        return answer["id"]

    # --- sign-in and sessions -------------------------------------------------------------------------------

    def test_sign_in_page_is_plain_html_form(self):
        status, headers, text = self.call("GET", "/sign-in?redirect=%2Fhome")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        for needle in ('<form', 'method="post"', 'name="email"', 'name="password"'):
            self.assertIn(needle, text)

    def test_sign_in_sets_http_only_cookie_and_leaves_the_sign_in_address(self):
        jar = http.cookiejar.CookieJar()
        opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
        with opener.open(self.origin + "/sign-in", data=b"email=a%40b.example&password=pw", timeout=10) as r:
            self.assertEqual(r.status, 200)
            self.assertNotIn("sign-in", r.geturl())
            self.assertIn("Signed in", r.read().decode())
        cookie = next(c for c in jar if c.name == "substack.sid")
        self.assertEqual(cookie.path, "/")
        self.assertTrue(cookie.has_nonstandard_attr("HttpOnly"))
        status, _, _ = self.call("GET", "/api/v1/activity/unread", cookie=f"substack.sid={cookie.value}")
        self.assertEqual(status, 200)

        status, headers, _ = self.call("POST", "/sign-in", raw="email=a%40b.example&password=pw")
        self.assertEqual((status, headers["Location"]), (302, "/home"))
        self.assertRegex(headers["Set-Cookie"], r"^substack\.sid=[^;]+; Path=/; HttpOnly")

    def test_sign_in_rejections(self):
        for form in ("email=&password=pw", "email=a%40b.example&password=", ""):
            status, headers, text = self.call("POST", "/sign-in", raw=form)
            self.assertEqual(status, 401, form)
            self.assertIsNone(headers["Set-Cookie"])
            self.assertIn("Invalid email or password", text)
        self.control("POST", "config", {"email": "me@x.example", "password": "secret"})
        self.assertEqual(self.call("POST", "/sign-in", raw="email=me%40x.example&password=nope")[0], 401)
        self.assertEqual(self.call("POST", "/sign-in", raw="email=me%40x.example&password=secret")[0], 302)

    def test_endpoints_need_a_live_session(self):
        cases = [("GET", "/api/v1/activity/unread", None, 401),
                 ("POST", "/api/v1/comment/feed", {}, 403),
                 ("GET", "/api/v1/feed/drafts?limit=50", None, 401),
                 ("POST", "/api/v1/comment/draft", {"bodyJson": DOC, "trigger_at": "x"}, 401),
                 ("PATCH", "/api/v1/feed/comment/100001", {"bodyJson": DOC}, 401),
                 ("DELETE", "/api/v1/comment/100001", None, 401),
                 ("POST", "/api/v1/comment/100001/reaction", {"reaction": "\u2764"}, 401),
                 ("POST", "/api/v1/image", {"image": "data:image/png;base64,AAAA"}, 401),
                 ("POST", "/api/v1/comment/attachment", {"url": "u", "type": "image"}, 401)]
        self.control("POST", "drafts", {"drafts": [{"body": "seed"}]})
        revoked = self.control("POST", "sessions")["token"]
        self.control("DELETE", "sessions", {"token": revoked})
        for method, path, body, status in cases:
            for cookie in (None, "substack.sid=not-a-session", f"substack.sid={revoked}", f"other={self.sid}"):
                with self.subTest(method=method, path=path, cookie=cookie):
                    self.assertEqual(self.call(method, path, body, cookie=cookie)[0], status)
        # The state is untouched by refused requests.
        self.assertEqual(len(self.control("GET", "state")["drafts"]), 1)
        # A valid cookie among others is found.
        status, _, _ = self.call("GET", "/api/v1/activity/unread", cookie=f"a=1; substack.sid={self.sid}; b=2")
        self.assertEqual(status, 200)

    def test_session_probe_body_and_public_profile(self):
        self.assertEqual(self.api("POST", "/api/v1/comment/feed", {})[0], 400)
        status, answer = self.api("POST", "/api/v1/comment/feed", {"bodyJson": DOC})
        self.assertEqual(status, 200)
        status, _, text = self.call("GET", "/api/v1/reader/feed/profile/4242001?limit=20")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(text)["items"][0]["comment"]["id"], answer["id"])

    def test_preloaded_session_with_chosen_token_and_user(self):
        token = self.control("POST", "sessions", {"token": "abc+/=%22", "user_id": 77})["token"]
        self.assertEqual(token, "abc+/=%22")
        self.control("POST", "drafts", {"drafts": [{"body": "mine", "user_id": 77}, {"body": "other"}]})
        status, _, text = self.call("GET", "/api/v1/feed/drafts?limit=1", cookie=f"substack.sid={token}")
        self.assertEqual(status, 200)
        drafts = json.loads(text)["drafts"]
        self.assertEqual([(d["body"], d["user_id"]) for d in drafts], [("mine", 77)])

    # --- drafts ---------------------------------------------------------------------------------------------

    def test_draft_lifecycle(self):
        draft_id = self.create_draft()
        self.assertEqual(draft_id, 100001)
        status, page = self.api("GET", "/api/v1/feed/drafts?limit=50")
        self.assertEqual(status, 200)
        self.assertEqual(page["hasMore"], False)
        self.assertIsNone(page["nextCursor"])
        [draft] = page["drafts"]
        self.assertEqual((draft["id"], draft["body"], draft["trigger_at"], draft["user_id"]),
                         (draft_id, "Hello\n\nquoted", "2030-01-02T08:30:00.000Z", 4242001))
        self.assertEqual(draft["body_json"], DOC)

        new_doc = {"attrs": {"schemaVersion": "v1"}, "content": [
            {"content": [{"text": "Line one\nline two", "type": "text"}], "type": "paragraph"}], "type": "doc"}
        status, _ = self.api("PATCH", f"/api/v1/feed/comment/{draft_id}",
                             {"bodyJson": new_doc, "replyMinimumRole": "everyone",
                              "trigger_at": "2030-01-03T09:00:00.000Z"})
        self.assertEqual(status, 200)
        [draft] = self.api("GET", "/api/v1/feed/drafts?limit=50")[1]["drafts"]
        self.assertEqual((draft["body"], draft["trigger_at"]), ("Line one\nline two", "2030-01-03T09:00:00.000Z"))

        self.assertEqual(self.api("DELETE", f"/api/v1/comment/{draft_id}")[0], 200)
        self.assertEqual(self.api("GET", "/api/v1/feed/drafts?limit=50")[1]["drafts"], [])
        self.assertEqual(self.api("DELETE", f"/api/v1/comment/{draft_id}")[0], 404)
        self.assertEqual(self.api("PATCH", f"/api/v1/feed/comment/{draft_id}", {"bodyJson": DOC})[0], 404)

    def test_invalid_draft_requests(self):
        cases = [("POST", "/api/v1/comment/draft", "not json"),
                 ("POST", "/api/v1/comment/draft", json.dumps({"trigger_at": "2030-01-01T00:00:00.000Z"})),
                 ("POST", "/api/v1/comment/draft", json.dumps({"bodyJson": {"type": "paragraph"},
                                                                "trigger_at": "2030-01-01T00:00:00.000Z"})),
                 ("POST", "/api/v1/comment/draft", json.dumps({"bodyJson": DOC})),
                 ("POST", "/api/v1/comment/draft", json.dumps({"bodyJson": DOC, "trigger_at": "t",
                                                                "attachmentIds": ["nope"]})),
                 ("GET", "/api/v1/feed/drafts?limit=abc", None),
                 ("GET", "/api/v1/feed/drafts?limit=5&cursor=garbage", None)]
        for method, path, raw in cases:
            with self.subTest(raw=raw, path=path):
                self.assertEqual(self.api(method, path, raw=raw)[0], 400)
        self.assertEqual(self.api("PUT", "/api/v1/comment/draft", raw="{}")[0], 405)
        self.assertEqual(self.api("GET", "/api/v1/nothing/here")[0], 404)

    def test_request_body_key_order_is_kept_raw(self):
        raw = ('{"bodyJson":{"attrs":{"schemaVersion":"v1"},"content":[],"type":"doc"},"replyMinimumRole":'
               '"everyone","surface":"feed","tabId":"for-you","trigger_at":"2030-01-01T00:00:00.000Z"}')
        self.assertEqual(self.api("POST", "/api/v1/comment/draft", raw=raw)[0], 200)
        [entry] = self.requests_log(path="^/api/v1/comment/draft$")
        self.assertEqual(entry["body"], raw)
        self.assertEqual(list(entry["json"]), ["bodyJson", "replyMinimumRole", "surface", "tabId", "trigger_at"])
        self.assertEqual(entry["method"], "POST")
        self.assertEqual(entry["headers"]["cookie"], f"substack.sid={self.sid}")
        self.assertEqual(entry["headers"]["content-type"], "application/json")
        self.assertEqual(entry["status"], 200)

    def test_draft_paging_in_three_pages(self):
        ids = self.control("POST", "drafts", {"drafts": [{"body": f"n{i}", "trigger_at": "2030-01-01T00:00:00Z"}
                                                         for i in range(7)]})["ids"]
        self.control("POST", "config", {"drafts_page_size": 3})
        seen, path, pages = [], "/api/v1/feed/drafts?limit=50", 0
        while True:
            status, page = self.api("GET", path)
            self.assertEqual(status, 200)
            pages += 1
            seen += [d["id"] for d in page["drafts"]]
            if not page["hasMore"]:
                self.assertIsNone(page["nextCursor"])
                break
            self.assertIsInstance(page["nextCursor"], str)
            path = "/api/v1/feed/drafts?limit=50&cursor=" + page["nextCursor"]
        self.assertEqual((pages, seen), (3, ids))
        # The limit wins when it is smaller than the configured page size.
        status, page = self.api("GET", "/api/v1/feed/drafts?limit=1")
        self.assertEqual((len(page["drafts"]), page["hasMore"], page["drafts"][0]["user_id"]), (1, True, 4242001))
        queries = [e["query"] for e in self.requests_log(path="^/api/v1/feed/drafts$")]
        self.assertEqual(queries[0], "limit=50")
        self.assertTrue(queries[1].startswith("limit=50&cursor="))

    def test_draft_paging_that_shifts_while_read(self):
        ids = self.control("POST", "drafts", {"drafts": [{"body": f"n{i}"} for i in range(5)]})["ids"]
        self.control("POST", "config", {"drafts_page_size": 2, "drafts_page_overlap": 1})
        pages, path = [], "/api/v1/feed/drafts?limit=50"
        while True:
            _, page = self.api("GET", path)
            pages.append([d["id"] for d in page["drafts"]])
            if not page["hasMore"]:
                break
            path = "/api/v1/feed/drafts?limit=50&cursor=" + page["nextCursor"]
        self.assertEqual(pages, [ids[0:2], ids[1:3], ids[2:4], ids[3:5]])
        # An overlap of a whole page still moves on by one draft.
        self.control("POST", "config", {"drafts_page_overlap": 5})
        _, page = self.api("GET", "/api/v1/feed/drafts?limit=50")
        _, page = self.api("GET", "/api/v1/feed/drafts?limit=50&cursor=" + page["nextCursor"])
        self.assertEqual([d["id"] for d in page["drafts"]], ids[1:3])
        for bad in (-1, None, True, "1"):
            self.assertEqual(self.call("POST", "/__standin/config", {"drafts_page_overlap": bad})[0], 400, bad)

    def test_reaction_on_draft_and_published_note(self):
        draft_id = self.create_draft(trigger="2020-01-01T00:00:00.000Z")
        later_id = self.create_draft()
        body = {"publication_id": None, "reaction": "\u2764", "tabId": "for-you"}
        self.assertEqual(self.api("POST", f"/api/v1/comment/{draft_id}/reaction", body)[0], 200)
        self.assertEqual(self.control("POST", "publish")["published"], [draft_id])
        for _ in range(2):  # one user's reaction counts once
            self.assertEqual(self.api("POST", f"/api/v1/comment/{later_id}/reaction", body)[0], 200)
        self.control("POST", "publish", {"ids": [later_id]})
        self.assertEqual(self.api("POST", f"/api/v1/comment/{later_id}/reaction", body)[0], 200)
        self.assertEqual(self.api("POST", "/api/v1/comment/5/reaction", body)[0], 404)
        self.assertEqual(self.api("POST", f"/api/v1/comment/{draft_id}/reaction", {})[0], 400)
        state = self.control("GET", "state")
        self.assertEqual(state["drafts"], [])
        counts = {e["item"]["comment"]["id"]: e["item"]["comment"]["reaction_count"] for e in state["profile"]}
        self.assertEqual(counts, {draft_id: 1, later_id: 1})
        self.assertEqual(len(state["reactions"]), 4)
        raw = self.requests_log(path="/reaction$")[0]["body"]
        self.assertEqual(raw, '{"publication_id": null, "reaction": "\\u2764", "tabId": "for-you"}')

    # --- image upload ---------------------------------------------------------------------------------------

    def test_image_attachment_and_draft_with_large_upload(self):
        image = os.urandom(2_550_000)  # ~3.4 MB as a data URI
        data_uri = "data:image/jpeg;base64," + base64.b64encode(image).decode()
        status, uploaded = self.api("POST", "/api/v1/image", {"image": data_uri})
        self.assertEqual(status, 200, uploaded)
        self.assertIsInstance(uploaded["id"], int)
        with urllib.request.urlopen(uploaded["url"], timeout=10) as r:
            self.assertEqual((r.headers["Content-Type"], r.read()), ("image/jpeg", image))

        status, attachment = self.api("POST", "/api/v1/comment/attachment", {"url": uploaded["url"], "type": "image"})
        self.assertEqual(status, 200)
        # The page builds this body itself, in its own key order, with the attachment id as answered.
        raw = json.dumps({"bodyJson": DOC, "tabId": "for-you", "surface": "feed", "replyMinimumRole": "everyone",
                          "trigger_at": "2030-01-01T00:00:00.000Z", "attachmentIds": [attachment["id"]]})
        status, draft = self.api("POST", "/api/v1/comment/draft", raw=raw)
        self.assertEqual(status, 200, draft)
        self.assertEqual(draft["attachments"], [attachment["id"]])
        self.assertEqual(self.requests_log(path="^/api/v1/image$")[0]["json"]["image"], data_uri)

        twenty_mb = "data:image/png;base64," + base64.b64encode(b"\0" * 15_000_000).decode()
        self.assertGreater(len(twenty_mb), 20_000_000)
        self.assertEqual(self.api("POST", "/api/v1/image", {"image": twenty_mb})[0], 200)

    def test_invalid_images(self):
        for image in ("", "data:image/png,abc", "data:image/png;base64,@@@@", "data:image/png;base64,AAA",
                      "http://x/y.png", 5):
            with self.subTest(image=image):
                self.assertEqual(self.api("POST", "/api/v1/image", {"image": image})[0], 400)
        self.assertEqual(self.api("POST", "/api/v1/comment/attachment", {"url": "u", "type": "video"})[0], 400)

    def test_body_above_the_limit_is_refused(self):
        proc, port = start_standin("--max-body", "1000")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("POST", "/api/v1/image", body=b"x" * 2000)
            with conn.getresponse() as response:
                self.assertEqual(response.status, 413)
            conn.close()
        finally:
            proc.stdin.close()
            proc.wait(10)
            proc.stdout.close()
            proc.stderr.close()

    # --- profile feed ---------------------------------------------------------------------------------------

    def test_profile_feed_paging_and_items(self):
        items = [{"id": i, "body": f"note {i}", "reaction_count": i, "restacks": 1, "children_count": 2}
                 for i in range(1, 46)]
        items.append({"type": "comment", "comment": {"type": "post", "id": 99}})
        self.control("POST", "profile", {"items": items})
        self.control("POST", "profile", {"user_id": 5, "items": [{"id": 500}]})
        ids, path, pages = [], "/api/v1/reader/feed/profile/4242001?limit=20", 0
        while True:
            status, _, text = self.call("GET", path)
            self.assertEqual(status, 200)
            page = json.loads(text)
            pages += 1
            for item in page["items"]:
                ids.append(item["comment"]["id"])
                self.assertEqual(item["type"], "comment")
                if item["comment"]["type"] == "feed":
                    self.assertTrue({"id", "body", "date", "reaction_count", "restacks",
                                     "children_count"} <= set(item["comment"]))
            if not page["nextCursor"]:
                break
            path = ("/api/v1/reader/feed/profile/4242001?limit=20&cursor="
                    + urllib.request.quote(page["nextCursor"], safe=""))
        self.assertEqual((pages, ids), (3, list(range(1, 46)) + [99]))
        self.assertEqual(json.loads(self.call("GET", "/api/v1/reader/feed/profile/5?limit=20")[2])["items"]
                         [0]["comment"]["id"], 500)
        self.assertEqual(json.loads(self.call("GET", "/api/v1/reader/feed/profile/6?limit=20")[2]),
                         {"items": [], "nextCursor": None})
        self.control("POST", "config", {"profile_page_size": 7})
        page = json.loads(self.call("GET", "/api/v1/reader/feed/profile/4242001?limit=20")[2])
        self.assertEqual(len(page["items"]), 7)

    # --- faults ---------------------------------------------------------------------------------------------

    def test_status_fault_for_next_n_matching_requests(self):
        self.control("POST", "faults", {"pattern": "^/api/v1/feed/drafts", "status": 500, "body": "boom",
                                        "count": 2})
        self.assertEqual(self.api("GET", "/api/v1/activity/unread")[0], 200)
        for _ in range(2):
            status, _, text = self.call("GET", "/api/v1/feed/drafts?limit=50", cookie=f"substack.sid={self.sid}")
            self.assertEqual((status, text), (500, "boom"))
        self.assertEqual(self.api("GET", "/api/v1/feed/drafts?limit=50")[0], 200)
        # Faults apply before the session check, and a JSON body is sent as JSON text.
        self.control("POST", "faults", {"pattern": "cursor=", "method": "GET", "status": 200,
                                        "body": {"drafts": [{"id": 7.0}], "hasMore": "true"}, "count": None})
        for _ in range(3):
            status, _, text = self.call("GET", "/api/v1/feed/drafts?limit=50&cursor=x")
            self.assertEqual((status, json.loads(text)["hasMore"]), (200, "true"))
        self.assertEqual(self.control("GET", "faults")["faults"][1]["hits"], 3)
        self.control("DELETE", "faults")
        self.assertEqual(self.api("GET", "/api/v1/feed/drafts?limit=50&cursor=x")[0], 400)

    def test_invalid_faults(self):
        for fields in ({"pattern": "x"}, {"pattern": "(", "status": 500}, {"pattern": "x", "status": 1000},
                     {"pattern": "x", "status": 500, "count": 0},
                     {"pattern": "x", "status": 500, "after": True, "delay_ms": 1}):
            with self.subTest(fields=fields):
                self.assertEqual(self.call("POST", "/__standin/faults", fields)[0], 400)

    def test_delay_fault(self):
        self.control("POST", "faults", {"pattern": "unread", "delay_ms": 400})
        started = time.monotonic()
        self.assertEqual(self.api("GET", "/api/v1/activity/unread")[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.35)

    def test_after_faults_carry_the_request_out_and_hold_its_answer(self):
        # A late answer: the draft exists while the answer still waits.
        self.control("POST", "faults", {"pattern": "^/api/v1/comment/draft$", "method": "POST", "after": True,
                                        "delay_ms": 1500})
        thread, outcome = self.in_background(self.create_draft)
        thread.join(0.8)
        self.assertTrue(thread.is_alive())
        [draft] = self.control("GET", "state")["drafts"]
        thread.join(10)
        self.assertEqual(outcome["answer"], draft["id"])
        # No answer at all: the draft is made, the connection dropped at reset.
        self.control("POST", "faults", {"pattern": "^/api/v1/comment/draft$", "after": True, "hang": True})
        thread, outcome = self.in_background(lambda: self.api(
            "POST", "/api/v1/comment/draft", {"bodyJson": DOC, "trigger_at": "2030-01-02T09:00:00.000Z"}))
        thread.join(1.0)
        self.assertTrue(thread.is_alive())
        self.assertEqual(len(self.control("GET", "state")["drafts"]), 2)
        self.control("DELETE", "faults")
        thread.join(10)
        self.assertFalse(thread.is_alive())
        self.assertIn("error", outcome)
        self.assertNotIn("answer", outcome)

    def test_hanging_request_ends_at_reset(self):
        self.control("POST", "faults", {"pattern": "^/api/v1/image$", "hang": True})
        thread, outcome = self.in_background(
            lambda: self.api("POST", "/api/v1/image", {"image": "data:image/png;base64,AAAA"}))
        thread.join(1.0)
        self.assertTrue(thread.is_alive())
        # Other requests are served meanwhile, and the log already shows the hanging one without a status.
        self.assertEqual(self.api("GET", "/api/v1/activity/unread")[0], 200)
        [entry] = self.requests_log(path="^/api/v1/image$")
        self.assertIsNone(entry["status"])
        self.control("POST", "reset")
        thread.join(10)
        self.assertFalse(thread.is_alive())
        self.assertIn("error", outcome)
        self.assertEqual(self.call("GET", "/api/v1/activity/unread", cookie=f"substack.sid={self.sid}")[0], 401)

    # --- control API ----------------------------------------------------------------------------------------

    def test_request_log_filters(self):
        self.api("GET", "/api/v1/activity/unread")
        self.api("GET", "/api/v1/feed/drafts?limit=1")
        log = self.requests_log()
        self.assertEqual([e["path"] for e in log], ["/api/v1/activity/unread", "/api/v1/feed/drafts"])
        self.assertEqual(log[1]["query"], "limit=1")
        since = self.control("GET", "requests", query=f"?since={log[0]['seq']}")["requests"]
        self.assertEqual([e["path"] for e in since], ["/api/v1/feed/drafts"])
        self.assertEqual(self.control("GET", "requests", query="?method=POST")["requests"], [])
        self.control("DELETE", "requests")
        self.assertEqual(self.requests_log(), [])

    def test_unknown_control_operations(self):
        self.assertEqual(self.call("POST", "/__standin/nothing", {})[0], 404)
        self.assertEqual(self.call("POST", "/__standin/config", {"bogus": 1})[0], 400)
        self.assertEqual(self.call("POST", "/__standin/reset", raw="[")[0], 400)


class LifecycleTest(unittest.TestCase):
    def test_stops_when_stdin_closes_and_on_sigterm(self):
        for stop in ("stdin", "sigterm"):
            with self.subTest(stop=stop):
                proc, port = start_standin()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", "/sign-in")
                with conn.getresponse() as response:
                    self.assertEqual(response.status, 200)
                conn.close()
                if stop == "stdin":
                    proc.stdin.close()
                else:
                    proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(10), 0)
                self.assertEqual(proc.stdout.read(), b"")  # nothing after the port line
                for stream in (proc.stdin, proc.stdout, proc.stderr):
                    stream.close()
                with self.assertRaises(OSError):
                    http.client.HTTPConnection("127.0.0.1", port, timeout=2).request("GET", "/sign-in")


if __name__ == "__main__":
    unittest.main()
