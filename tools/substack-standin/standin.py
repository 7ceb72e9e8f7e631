#!/usr/bin/env python3
"""Loopback stand-in for the Substack web service, for tests only.

Serves the sign-in page, the /api/v1 endpoints the desktop program calls (with state: drafts, images,
attachments, the profile feed, reactions, sessions) and a JSON control API under /__standin/ through which
tests seed data, script faults and read the log of received requests. See README.md.

Standard library only. Binds 127.0.0.1; stops on SIGTERM, SIGINT or when its standard input closes.
"""

import argparse
import base64
import binascii
import html
import json
import os
import re
import secrets
import signal
import sys
import threading
import time
import urllib.parse
import uuid
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SESSION_COOKIE = "substack.sid"
DEFAULT_USER_ID = 4242001
FIRST_DRAFT_ID = 100001
FIRST_IMAGE_ID = 9001
DEFAULT_MAX_BODY = 64 * 1024 * 1024
CONTROL_PREFIX = "/__standin/"


def utc_now_text():
    return datetime.now(timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def parse_instant(text):
    """The instant of an RFC 3339 text, or None; trigger times that do not parse are never due."""
    if not isinstance(text, str):
        return None
    try:
        value = datetime.fromisoformat(text.replace("Z", "+00:00").replace("z", "+00:00"))
    except ValueError:
        return None
    if value.tzinfo is None:
        return None
    return value


def prosemirror_text(node):
    """Plain text of a ProseMirror document: text nodes joined, block nodes separated by a blank line."""
    if not isinstance(node, dict):
        return ""
    if node.get("type") == "text":
        text = node.get("text")
        return text if isinstance(text, str) else ""
    if node.get("type") == "hard_break":
        return "\n"
    content = node.get("content")
    if not isinstance(content, list):
        return ""
    children = [c for c in content if isinstance(c, dict)]
    inline = all(c.get("type") in ("text", "hard_break") for c in children)
    parts = [prosemirror_text(c) for c in children]
    return "".join(parts) if inline else "\n\n".join(parts)


def text_document(body):
    """A ProseMirror document for a plain text: one paragraph per blank-line-separated block."""
    blocks = [b for b in re.split(r"\n\s*\n", body) if b != ""]
    return {
        "attrs": {"schemaVersion": "v1"},
        "content": [{"content": [{"text": b, "type": "text"}], "type": "paragraph"} for b in blocks],
        "type": "doc",
    }


def encode_cursor(kind, value):
    return base64.urlsafe_b64encode(f"{kind}:{value}".encode()).decode().rstrip("=")


def decode_cursor(kind, cursor):
    """The integer behind a cursor of this kind, or None when the cursor is not one of ours."""
    try:
        raw = base64.urlsafe_b64decode(cursor + "=" * (-len(cursor) % 4)).decode()
        prefix, _, number = raw.partition(":")
        return int(number) if prefix == kind else None
    except (binascii.Error, UnicodeDecodeError, ValueError):
        return None


class Fault:
    def __init__(self, fault_id, fields):
        self.id = fault_id
        pattern = fields.get("pattern", fields.get("path", ""))
        if not isinstance(pattern, str):
            raise ValueError("pattern must be a string")
        self.pattern_text = pattern
        self.pattern = re.compile(pattern)
        self.method = fields.get("method")
        if self.method is not None and not isinstance(self.method, str):
            raise ValueError("method must be a string")
        count = fields.get("count", 1)
        if count is not None and (not isinstance(count, int) or isinstance(count, bool) or count < 1):
            raise ValueError("count must be a positive integer or null")
        self.remaining = count
        status = fields.get("status")
        if status is not None and (not isinstance(status, int) or not 100 <= status <= 599):
            raise ValueError("status must be an HTTP status code")
        self.status = status
        body = fields.get("body")
        if body is not None and not isinstance(body, str):
            body = json.dumps(body, ensure_ascii=False, separators=(",", ":"))
        self.body = body
        self.content_type = fields.get("content_type", "application/json; charset=utf-8")
        delay = fields.get("delay_ms", 0)
        if not isinstance(delay, (int, float)) or delay < 0:
            raise ValueError("delay_ms must be a non-negative number")
        self.delay_ms = delay
        self.hang = bool(fields.get("hang", False))
        self.after = bool(fields.get("after", False))
        if self.status is None and not self.delay_ms and not self.hang:
            raise ValueError("a fault needs a status, a delay_ms or hang")
        if self.after and self.status is not None:
            raise ValueError("an after fault holds the service's own answer: it takes no status")
        self.hits = 0

    def matches(self, method, target):
        if self.remaining is not None and self.remaining <= 0:
            return False
        if self.method is not None and self.method.upper() != method:
            return False
        return self.pattern.search(target) is not None

    def describe(self):
        return {
            "id": self.id,
            "pattern": self.pattern_text,
            "method": self.method,
            "status": self.status,
            "body": self.body,
            "delay_ms": self.delay_ms,
            "hang": self.hang,
            "after": self.after,
            "remaining": self.remaining,
            "hits": self.hits,
        }


class State:
    """Everything the stand-in remembers; one lock guards it, never held while a request waits."""

    def __init__(self, options):
        self.lock = threading.RLock()
        self.options = options
        self.release = threading.Event()
        self.reset()

    def reset(self):
        with self.lock:
            # Wake every request parked by a "hang" or "delay_ms" fault before forgetting them.
            self.release.set()
            self.release = threading.Event()
            self.config = {
                "user_id": DEFAULT_USER_ID,
                "drafts_page_size": None,
                # A listing that shifts while it is read: each page after the first repeats this many drafts
                # from the end of the page before.
                "drafts_page_overlap": 0,
                "profile_page_size": None,
                "email": self.options.email,
                "password": self.options.password,
            }
            self.sessions = {}
            self.drafts = {}
            self.next_draft_id = FIRST_DRAFT_ID
            self.images = {}
            self.next_image_id = FIRST_IMAGE_ID
            self.attachments = {}
            self.profile = []
            self.reactions = []
            self.reacted = set()
            self.faults = []
            self.next_fault_id = 1
            self.log = []
            self.next_seq = 1

    def new_session(self, user_id=None, token=None):
        with self.lock:
            token = token if token is not None else secrets.token_urlsafe(32)
            self.sessions[token] = self.config["user_id"] if user_id is None else user_id
            return token

    def take_draft_id(self):
        with self.lock:
            draft_id = self.next_draft_id
            self.next_draft_id += 1
            return draft_id

    def add_draft(self, user_id, body_json, trigger_at, fields=None, draft_id=None, body=None):
        with self.lock:
            if draft_id is None:
                draft_id = self.take_draft_id()
            else:
                self.next_draft_id = max(self.next_draft_id, draft_id + 1)
            draft = {
                "id": draft_id,
                "user_id": user_id,
                "body": prosemirror_text(body_json) if body is None else body,
                "body_json": body_json,
                "trigger_at": trigger_at,
                "date": utc_now_text(),
                "attachmentIds": [],
                "replyMinimumRole": None,
                "surface": None,
                "tabId": None,
            }
            draft.update(fields or {})
            self.drafts[draft_id] = draft
            return draft

    def profile_comment(self, comment_id):
        for entry in self.profile:
            comment = entry["item"].get("comment")
            if isinstance(comment, dict) and comment.get("id") == comment_id:
                return comment
        return None

    def publish(self, ids=None, now=None):
        """Turn drafts into published feed notes: the given ids, or every draft whose trigger time has come."""
        with self.lock:
            now = now or datetime.now(timezone.utc)
            published = []
            for draft_id in list(self.drafts):
                draft = self.drafts[draft_id]
                if ids is not None:
                    due = draft_id in ids
                else:
                    instant = parse_instant(draft["trigger_at"])
                    due = instant is not None and instant <= now
                if not due:
                    continue
                del self.drafts[draft_id]
                # Reactions given while it was a draft count once per user, as on the published note.
                likes = len({user for user, liked in self.reacted if liked == draft_id})
                self.profile.insert(0, {"user_id": draft["user_id"], "item": {
                    "entity_key": f"c-{draft_id}",
                    "type": "comment",
                    "comment": {
                        "type": "feed",
                        "id": draft_id,
                        "user_id": draft["user_id"],
                        "body": draft["body"],
                        "body_json": draft["body_json"],
                        "date": draft["trigger_at"] if isinstance(draft["trigger_at"], str) else utc_now_text(),
                        "reaction_count": likes,
                        "restacks": 0,
                        "children_count": 0,
                        "attachments": draft["attachmentIds"],
                    },
                }})
                published.append(draft_id)
            return published


def json_bytes(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


SIGN_IN_PAGE = """<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Sign in</title></head>
<body>
<h1>Sign in</h1>
{message}<form id="sign-in-form" method="post" action="/sign-in">
<p><label for="email">Email</label> <input id="email" type="email" name="email" autocomplete="username"></p>
<p><label for="password">Password</label> <input id="password" type="password" name="password"
 autocomplete="current-password"></p>
<p><button id="sign-in-submit" type="submit">Sign in</button></p>
</form>
</body>
</html>
"""

HOME_PAGE = """<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Home</title></head>
<body><h1>Home</h1><p>{message}</p></body>
</html>
"""


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def require_object(value, what="request body"):
    if not isinstance(value, dict):
        raise ApiError(400, f"{what} must be a JSON object")
    return value


def require_document(value):
    if not isinstance(value, dict) or value.get("type") != "doc" or not isinstance(value.get("content", []), list):
        raise ApiError(400, "bodyJson must be a ProseMirror document")
    return value


def page_limit(query, configured):
    raw = query.get("limit", ["20"])[0]
    try:
        limit = int(raw)
    except ValueError:
        raise ApiError(400, "limit must be an integer") from None
    if limit < 1:
        raise ApiError(400, "limit must be positive")
    return min(limit, configured) if configured else limit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "substack-standin/1"

    # --- plumbing -------------------------------------------------------------------------------------------

    @property
    def state(self):
        return self.server.state

    def log_message(self, format, *args):
        if self.server.verbose:
            sys.stderr.write("[standin] " + (format % args) + "\n")

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks, total = [], 0
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    break
                total += size
                if total > self.server.max_body:
                    return None
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        if length > self.server.max_body:
            return None
        return self.rfile.read(length) if length > 0 else b""

    def respond(self, status, body=b"", content_type="application/json; charset=utf-8", headers=()):
        held, self.held_by = getattr(self, "held_by", None), None
        if held is not None and not self.hold(held):
            # The request was carried out; its answer is dropped.
            self.close_connection = True
            return
        self.response_status = status
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def respond_json(self, status, value, headers=()):
        self.respond(status, json_bytes(value), headers=headers)

    def session_user(self):
        """The user id of the first `substack.sid` cookie that names a live session, else None."""
        for header in self.headers.get_all("Cookie") or []:
            for part in header.split(";"):
                name, sep, value = part.strip().partition("=")
                if sep and name == SESSION_COOKIE:
                    with self.state.lock:
                        user = self.state.sessions.get(value)
                    if user is not None:
                        return user
        return None

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_OPTIONS(self):
        self.dispatch()

    def dispatch(self):
        self.response_status = None
        self.held_by = None
        body = self.read_body()
        if body is None:
            self.close_connection = True
            self.respond_json(413, {"error": "Request body too large"})
            return
        split = urllib.parse.urlsplit(self.path)
        path, query_text = split.path, split.query
        if path.startswith(CONTROL_PREFIX):
            self.handle_control(path[len(CONTROL_PREFIX):], query_text, body)
            return
        entry = self.record(path, query_text, body)
        try:
            if not self.apply_fault(path, query_text):
                self.route(path, urllib.parse.parse_qs(query_text, keep_blank_values=True), body)
        except ApiError as e:
            self.respond_json(e.status, {"error": e.message})
        finally:
            with self.state.lock:
                entry["status"] = self.response_status

    def record(self, path, query_text, body):
        text = body.decode("utf-8", errors="replace")
        try:
            parsed = json.loads(text) if text.strip() else None
        except ValueError:
            parsed = None
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = value if key not in headers else headers[key] + ", " + value
        with self.state.lock:
            entry = {
                "seq": self.state.next_seq,
                "time": utc_now_text(),
                "method": self.command,
                "path": path,
                "query": query_text,
                "headers": headers,
                "body": text,
                "json": parsed,
                "status": None,
            }
            self.state.next_seq += 1
            self.state.log.append(entry)
            return entry

    def hold(self, fault):
        """Waits as `fault` says; False when a hang was ended by reset or shutdown."""
        with self.state.lock:
            release = self.state.release
        if fault.delay_ms:
            release.wait(fault.delay_ms / 1000.0)
        if fault.hang:
            release.wait()
            return False
        return True

    def apply_fault(self, path, query_text):
        """Runs the first scripted fault matching this request; True when it produced the answer."""
        target = path + ("?" + query_text if query_text else "")
        with self.state.lock:
            fault = next((f for f in self.state.faults if f.matches(self.command, target)), None)
            if fault is None:
                return False
            fault.hits += 1
            if fault.remaining is not None:
                fault.remaining -= 1
        if fault.after:
            # The service carries the request out at once; only its answer waits.
            self.held_by = fault
            return False
        if not self.hold(fault):
            # Reset or shutdown ended the hang: drop the connection without an answer.
            self.close_connection = True
            return True
        if fault.status is None:
            return False
        body = fault.body if fault.body is not None else json.dumps({"error": f"Injected fault {fault.status}"})
        self.respond(fault.status, body, content_type=fault.content_type)
        return True

    # --- the service ----------------------------------------------------------------------------------------

    ROUTES = [
        # method, path pattern, handler name, who may call it: "session" (else 401), "session403" (else 403), "any"
        ("GET", r"/sign-in", "sign_in_page", "any"),
        ("POST", r"/sign-in", "sign_in_submit", "any"),
        ("GET", r"/(home)?", "home_page", "any"),
        ("GET", r"/img/(\d+)", "image_file", "any"),
        ("GET", r"/api/v1/activity/unread", "activity_unread", "session"),
        ("POST", r"/api/v1/comment/feed", "comment_feed", "session403"),
        ("GET", r"/api/v1/feed/drafts", "list_drafts", "session"),
        ("POST", r"/api/v1/comment/draft", "create_draft", "session"),
        ("PATCH", r"/api/v1/feed/comment/(-?\d+)", "update_draft", "session"),
        ("DELETE", r"/api/v1/comment/(-?\d+)", "delete_comment", "session"),
        ("POST", r"/api/v1/comment/(-?\d+)/reaction", "react", "session"),
        ("POST", r"/api/v1/image", "upload_image", "session"),
        ("POST", r"/api/v1/comment/attachment", "create_attachment", "session"),
        ("GET", r"/api/v1/reader/feed/profile/(-?\d+)", "profile_feed", "any"),
    ]
    COMPILED = [(m, re.compile(p), h, a) for m, p, h, a in ROUTES]

    def route(self, path, query, body):
        method = "GET" if self.command == "HEAD" else self.command
        path_known = False
        for route_method, pattern, handler, access in self.COMPILED:
            match = pattern.fullmatch(path)
            if not match:
                continue
            path_known = True
            if route_method != method:
                continue
            user = self.session_user()
            if access != "any" and user is None:
                status = 403 if access == "session403" else 401
                raise ApiError(status, "Not authorized")
            getattr(self, handler)(match, query, body, user)
            return
        if path_known:
            raise ApiError(405, "Method not allowed")
        if path.startswith("/api/"):
            raise ApiError(404, "Not found")
        self.respond(404, "<!doctype html><title>Not found</title><p>Not found</p>", "text/html; charset=utf-8")

    def json_body(self, body):
        try:
            return json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise ApiError(400, "Invalid JSON body") from None

    def sign_in_page(self, match, query, body, user, message=""):
        self.respond(200, SIGN_IN_PAGE.format(message=message), "text/html; charset=utf-8")

    def sign_in_submit(self, match, query, body, user):
        form = urllib.parse.parse_qs(body.decode("utf-8", errors="replace"), keep_blank_values=True)
        email = form.get("email", [""])[0]
        password = form.get("password", [""])[0]
        with self.state.lock:
            wanted = (self.state.config["email"], self.state.config["password"])
        accepted = email.strip() != "" and password != ""
        if accepted and wanted[0] is not None and (email, password) != wanted:
            accepted = False
        if not accepted:
            page = SIGN_IN_PAGE.format(message='<p id="sign-in-error">Invalid email or password</p>\n')
            self.respond(401, page, "text/html; charset=utf-8")
            return
        token = self.state.new_session()
        self.respond(302, b"", "text/html; charset=utf-8", headers=[
            ("Set-Cookie", f"{SESSION_COOKIE}={token}; Path=/; HttpOnly; SameSite=Lax"),
            ("Location", "/home"),
        ])

    def home_page(self, match, query, body, user):
        message = "Signed in" if user is not None else "Not signed in"
        self.respond(200, HOME_PAGE.format(message=message), "text/html; charset=utf-8")

    def image_file(self, match, query, body, user):
        with self.state.lock:
            image = self.state.images.get(int(match.group(1)))
        if image is None:
            raise ApiError(404, "Not found")
        self.respond(200, image["bytes"], image["mime"])

    def activity_unread(self, match, query, body, user):
        self.respond_json(200, {"unread_count": 0, "activity": []})

    def comment_feed(self, match, query, body, user):
        request = self.json_body(body)
        if not isinstance(request, dict) or "bodyJson" not in request:
            raise ApiError(400, "bodyJson is required")
        document = require_document(request["bodyJson"])
        with self.state.lock:
            draft = self.state.add_draft(user, document, utc_now_text())
            self.state.publish(ids={draft["id"]})
        self.respond_json(200, {"id": draft["id"], "user_id": user, "body": draft["body"]})

    def draft_view(self, draft):
        return {
            "id": draft["id"],
            "user_id": draft["user_id"],
            "body": draft["body"],
            "body_json": draft["body_json"],
            "trigger_at": draft["trigger_at"],
            "date": draft["date"],
            "attachments": draft["attachmentIds"],
        }

    def list_drafts(self, match, query, body, user):
        with self.state.lock:
            size = page_limit(query, self.state.config["drafts_page_size"])
            mine = sorted((d for d in self.state.drafts.values() if d["user_id"] == user), key=lambda d: d["id"])
            if "cursor" in query:
                after = decode_cursor("after", query["cursor"][0])
                if after is None:
                    raise ApiError(400, "Invalid cursor")
                mine = [d for d in mine if d["id"] > after]
            page = [self.draft_view(d) for d in mine[:size]]
            more = len(mine) > size
            # Each page still moves on by at least one draft, so the listing ends.
            last = page[-1 - min(self.state.config["drafts_page_overlap"], len(page) - 1)]["id"] if more else None
        self.respond_json(200, {
            "drafts": page,
            "hasMore": more,
            "nextCursor": encode_cursor("after", last) if more else None,
        })

    def checked_attachments(self, ids):
        if not isinstance(ids, list):
            raise ApiError(400, "attachmentIds must be an array")
        with self.state.lock:
            for attachment_id in ids:
                if str(attachment_id) not in self.state.attachments:
                    raise ApiError(400, f"Unknown attachment {attachment_id}")
        return [str(i) for i in ids]

    def create_draft(self, match, query, body, user):
        request = require_object(self.json_body(body))
        document = require_document(request.get("bodyJson"))
        trigger_at = request.get("trigger_at")
        if not isinstance(trigger_at, str):
            raise ApiError(400, "trigger_at must be a string")
        fields = {
            "attachmentIds": self.checked_attachments(request.get("attachmentIds", [])),
            "replyMinimumRole": request.get("replyMinimumRole"),
            "surface": request.get("surface"),
            "tabId": request.get("tabId"),
        }
        draft = self.state.add_draft(user, document, trigger_at, fields)
        self.respond_json(200, self.draft_view(draft))

    def own_draft(self, draft_id, user):
        draft = self.state.drafts.get(draft_id)
        if draft is None or draft["user_id"] != user:
            raise ApiError(404, "Draft not found")
        return draft

    def update_draft(self, match, query, body, user):
        request = require_object(self.json_body(body))
        with self.state.lock:
            draft = self.own_draft(int(match.group(1)), user)
            if "bodyJson" in request:
                draft["body_json"] = require_document(request["bodyJson"])
                draft["body"] = prosemirror_text(draft["body_json"])
            if "trigger_at" in request:
                if not isinstance(request["trigger_at"], str):
                    raise ApiError(400, "trigger_at must be a string")
                draft["trigger_at"] = request["trigger_at"]
            if "replyMinimumRole" in request:
                draft["replyMinimumRole"] = request["replyMinimumRole"]
            answer = self.draft_view(draft)
        self.respond_json(200, answer)

    def delete_comment(self, match, query, body, user):
        comment_id = int(match.group(1))
        with self.state.lock:
            if comment_id in self.state.drafts:
                self.own_draft(comment_id, user)
                del self.state.drafts[comment_id]
            else:
                before = len(self.state.profile)
                self.state.profile = [e for e in self.state.profile
                                      if not (e["user_id"] == user
                                              and isinstance(e["item"].get("comment"), dict)
                                              and e["item"]["comment"].get("id") == comment_id)]
                if len(self.state.profile) == before:
                    raise ApiError(404, "Comment not found")
        self.respond_json(200, {})

    def react(self, match, query, body, user):
        comment_id = int(match.group(1))
        request = require_object(self.json_body(body))
        reaction = request.get("reaction")
        if not isinstance(reaction, str) or reaction == "":
            raise ApiError(400, "reaction is required")
        with self.state.lock:
            comment = self.state.profile_comment(comment_id)
            if comment is None and comment_id not in self.state.drafts:
                raise ApiError(404, "Comment not found")
            self.state.reactions.append({"id": comment_id, "user_id": user, "reaction": reaction,
                                         "publication_id": request.get("publication_id"),
                                         "tabId": request.get("tabId")})
            if (user, comment_id) not in self.state.reacted:
                self.state.reacted.add((user, comment_id))
                if comment is not None:
                    comment["reaction_count"] = (comment.get("reaction_count") or 0) + 1
        self.respond_json(200, {"reaction": reaction})

    DATA_URI = re.compile(r"data:([A-Za-z0-9.+-]+/[A-Za-z0-9.+-]+);base64,([A-Za-z0-9+/]*={0,2})")

    def upload_image(self, match, query, body, user):
        request = require_object(self.json_body(body))
        image = request.get("image")
        uri = self.DATA_URI.fullmatch(image) if isinstance(image, str) else None
        if uri is None:
            raise ApiError(400, "image must be a base64 data URI")
        try:
            data = base64.b64decode(uri.group(2), validate=True)
        except binascii.Error:
            raise ApiError(400, "image must be a base64 data URI") from None
        with self.state.lock:
            image_id = self.state.next_image_id
            self.state.next_image_id += 1
            url = f"{self.server.origin}/img/{image_id}"
            self.state.images[image_id] = {"id": image_id, "mime": uri.group(1), "bytes": data, "url": url,
                                           "data_uri_length": len(image)}
        self.respond_json(200, {"id": image_id, "url": url, "contentType": uri.group(1), "bytes": len(data)})

    def create_attachment(self, match, query, body, user):
        request = require_object(self.json_body(body))
        url, kind = request.get("url"), request.get("type")
        if not isinstance(url, str) or url == "" or kind != "image":
            raise ApiError(400, "url and type image are required")
        attachment_id = str(uuid.uuid4())
        with self.state.lock:
            self.state.attachments[attachment_id] = {"id": attachment_id, "type": kind, "imageUrl": url}
        self.respond_json(200, {"id": attachment_id, "type": kind, "imageUrl": url})

    def profile_feed(self, match, query, body, user):
        profile_user = int(match.group(1))
        with self.state.lock:
            size = page_limit(query, self.state.config["profile_page_size"])
            items = [e["item"] for e in self.state.profile if e["user_id"] == profile_user]
            offset = 0
            if "cursor" in query:
                offset = decode_cursor("offset", query["cursor"][0])
                if offset is None:
                    raise ApiError(400, "Invalid cursor")
            page = json.loads(json_bytes(items[offset:offset + size]))
            more = offset + size < len(items)
        self.respond_json(200, {
            "items": page,
            "nextCursor": encode_cursor("offset", offset + size) if more else None,
        })

    # --- control API ----------------------------------------------------------------------------------------

    def handle_control(self, name, query_text, body):
        query = urllib.parse.parse_qs(query_text, keep_blank_values=True)
        try:
            text = body.decode("utf-8")
            request = json.loads(text) if text.strip() else {}
        except (UnicodeDecodeError, ValueError):
            self.respond_json(400, {"error": "Invalid JSON body"})
            return
        handler = getattr(self, "control_" + name.strip("/").replace("/", "_") + "_" + self.command.lower(), None)
        if handler is None:
            self.respond_json(404, {"error": f"No control operation {self.command} {CONTROL_PREFIX}{name}"})
            return
        try:
            if not isinstance(request, dict):
                raise ApiError(400, "control body must be a JSON object")
            # Serialised under the lock: the answer may share objects with the live state.
            with self.state.lock:
                status, answer = handler(request, query)
                payload = json_bytes(answer)
        except (ApiError, ValueError, TypeError, re.error) as e:
            status = e.status if isinstance(e, ApiError) else 400
            payload = json_bytes({"error": e.message if isinstance(e, ApiError) else str(e)})
        self.respond(status, payload)

    def control_reset_post(self, request, query):
        self.state.reset()
        if request:
            self.control_config_post(request, query)
        return 200, {}

    def control_config_get(self, request, query):
        with self.state.lock:
            return 200, dict(self.state.config)

    def control_config_post(self, request, query):
        with self.state.lock:
            for key, value in request.items():
                if key not in self.state.config and key != "next_draft_id":
                    raise ApiError(400, f"Unknown setting {key}")
                if key in ("drafts_page_size", "profile_page_size") and value is not None and (
                        not isinstance(value, int) or value < 1):
                    raise ApiError(400, f"{key} must be a positive integer or null")
                if key == "drafts_page_overlap" and (
                        not isinstance(value, int) or isinstance(value, bool) or value < 0):
                    raise ApiError(400, f"{key} must be a non-negative integer")
                if key == "next_draft_id":
                    self.state.next_draft_id = int(value)
                else:
                    self.state.config[key] = value
            return 200, dict(self.state.config)

    def control_sessions_post(self, request, query):
        token = request.get("token")
        if token is not None and (not isinstance(token, str) or any(c in token for c in ";\r\n")):
            raise ApiError(400, "token must be a cookie value")
        token = self.state.new_session(request.get("user_id"), token)
        with self.state.lock:
            user = self.state.sessions[token]
        return 200, {"token": token, "cookie": f"{SESSION_COOKIE}={token}", "user_id": user}

    def control_sessions_delete(self, request, query):
        with self.state.lock:
            if "token" in request:
                removed = 1 if self.state.sessions.pop(request["token"], None) is not None else 0
            else:
                removed = len(self.state.sessions)
                self.state.sessions.clear()
        return 200, {"revoked": removed}

    def control_drafts_post(self, request, query):
        ids = []
        with self.state.lock:
            for fields in request.get("drafts", []):
                require_object(fields, "draft")
                if "bodyJson" in fields:
                    document, body = require_document(fields["bodyJson"]), fields.get("body")
                else:
                    body = fields.get("body", "")
                    document = text_document(body)
                user = fields.get("user_id", self.state.config["user_id"])
                if "id" in fields and (not isinstance(fields["id"], int) or isinstance(fields["id"], bool)):
                    raise ApiError(400, "a draft id must be an integer")
                draft = self.state.add_draft(user, document, fields.get("trigger_at"), draft_id=fields.get("id"),
                                             body=body)
                ids.append(draft["id"])
        return 200, {"ids": ids}

    def control_profile_post(self, request, query):
        with self.state.lock:
            default_user = request.get("user_id", self.state.config["user_id"])
            for item in request.get("items", []):
                require_object(item, "item")
                if "type" not in item:
                    comment = {"type": "feed", "body": "", "date": utc_now_text(), "reaction_count": 0,
                               "restacks": 0, "children_count": 0}
                    comment.update(item)
                    item = {"type": "comment", "comment": comment}
                self.state.profile.append({"user_id": default_user, "item": item})
            return 200, {"count": len(self.state.profile)}

    def control_publish_post(self, request, query):
        ids = request.get("ids")
        return 200, {"published": self.state.publish(ids=set(ids) if ids is not None else None)}

    def control_faults_post(self, request, query):
        with self.state.lock:
            fault = Fault(self.state.next_fault_id, request)
            self.state.next_fault_id += 1
            self.state.faults.append(fault)
            return 200, fault.describe()

    def control_faults_get(self, request, query):
        with self.state.lock:
            return 200, {"faults": [f.describe() for f in self.state.faults]}

    def control_faults_delete(self, request, query):
        with self.state.lock:
            self.state.faults.clear()
            self.state.release.set()
            self.state.release = threading.Event()
        return 200, {}

    def control_requests_get(self, request, query):
        since = int(query.get("since", ["0"])[0])
        method = query.get("method", [None])[0]
        path = re.compile(query["path"][0]) if "path" in query else None
        with_bodies = query.get("bodies", ["1"])[0] != "0"
        with self.state.lock:
            entries = [e for e in self.state.log
                       if e["seq"] > since and (method is None or e["method"] == method)
                       and (path is None or path.search(e["path"]))]
            if not with_bodies:
                entries = [dict(e, body=None, json=None, body_length=len(e["body"])) for e in entries]
            return 200, {"requests": entries}

    def control_requests_delete(self, request, query):
        with self.state.lock:
            self.state.log.clear()
        return 200, {}

    def control_state_get(self, request, query):
        with self.state.lock:
            return 200, {
                "config": dict(self.state.config),
                "sessions": len(self.state.sessions),
                "drafts": [self.draft_view(d) | {"replyMinimumRole": d["replyMinimumRole"],
                                                 "surface": d["surface"], "tabId": d["tabId"]}
                           for d in sorted(self.state.drafts.values(), key=lambda d: d["id"])],
                "images": [{k: v for k, v in i.items() if k != "bytes"} | {"size": len(i["bytes"])}
                           for i in self.state.images.values()],
                "attachments": list(self.state.attachments.values()),
                "profile": [{"user_id": e["user_id"], "item": e["item"]} for e in self.state.profile],
                "reactions": list(self.state.reactions),
            }


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, port, options):
        super().__init__(("127.0.0.1", port), Handler)
        self.state = State(options)
        self.max_body = options.max_body
        self.verbose = options.verbose
        self.origin = f"http://127.0.0.1:{self.server_address[1]}"


def main(argv=None):
    parser = argparse.ArgumentParser(description="Loopback stand-in for the Substack web service (tests only).")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--print-port", action="store_true", help="print the port as the first stdout line")
    parser.add_argument("--email", default=None, help="the only email the sign-in form accepts")
    parser.add_argument("--password", default=None, help="the only password the sign-in form accepts")
    parser.add_argument("--max-body", type=int, default=DEFAULT_MAX_BODY, help="largest request body in bytes")
    parser.add_argument("--ignore-stdin", action="store_true", help="keep running when standard input closes")
    parser.add_argument("--verbose", action="store_true", help="log every request to standard error")
    options = parser.parse_args(argv)
    if (options.email is None) != (options.password is None):
        parser.error("--email and --password go together")

    server = Server(options.port, options)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    if not options.ignore_stdin:
        def watch_stdin():
            # The parent holds our stdin open for as long as it wants us; EOF means it went away.
            # The raw descriptor, not sys.stdin: a daemon thread blocked inside the buffered reader would abort
            # the interpreter at exit.
            try:
                while os.read(0, 65536):
                    pass
            except OSError:
                pass
            stop.set()
        threading.Thread(target=watch_stdin, daemon=True).start()

    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    if options.print_port:
        print(server.server_address[1], flush=True)
    else:
        print(f"substack stand-in listening on {server.origin}", file=sys.stderr, flush=True)
    while not stop.wait(0.2):
        pass
    server.state.release.set()
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
