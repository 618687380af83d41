#!/usr/bin/env python3
"""The outside parties of a single sign-on, for the tests. Each mode answers one line per request
line on standard input and ends when standard input closes.

  browser <login>            a browser: follows the URL of each line (redirects, cookies, and the
                             forms of the pages, filled with <login> and a password) until an answer
                             comes from 127.0.0.1; prints "<status> <url of that answer>". A line
                             "after=<seconds> <url>" waits that long before it follows the
                             provider's redirect to the loopback listener (an answer held back).
  chromium <login>           the same in headless chromium driven through chromedriver
                             (python3-selenium): each URL line is loaded, the login and password
                             fields of the page's first form filled and the form submitted until
                             the browser is on the loopback listener's /sso/oidc or /sso/saml;
                             prints "page <url> <the page's text on one line>".
  redeem <token_url> <client_id>
                             the billing service's side of OpenID Connect: each line
                             "<code> <verifier> <redirect_uri> <nonce>" is redeemed at the token
                             endpoint; prints "ok <sub>" when the ID token's RS256 signature
                             verifies with the provider's published key, its issuer, audience and
                             expiry hold and its nonce is <nonce>, else "refused <why>".
  oidc-service <issuer> <client_id> <user_claim>
                             the billing service's side of an organisation's OpenID Connect
                             provider: reads the provider's discovery document, prints
                             "ready <authorization_endpoint>", then redeems each line
                             "<code> <verifier> <redirect_uri>" at its token endpoint as redeem
                             does and prints "ok <the ID token's user_claim>" or "refused <why>".
  saml-idp <login> <dir>     a SAML identity provider on 127.0.0.1 (a port the system picks): GET
                             /sso?SAMLRequest=...&RelayState=... answers a page that posts a signed
                             Response for <login> to the request's AssertionConsumerServiceURL.
                             Writes its certificate to <dir>/idp.pem; prints "ready <port>", then
                             answers "stop" lines with "stopped". With VANTREL_SSO_TLS_CERT and
                             VANTREL_SSO_TLS_KEY (PEM files) it serves https with that certificate.
  saml-verify <cert_pem>     each line "<SAMLResponse base64> <request_id>": the signature checked by
                             xmlsec1 with <cert_pem>, InResponseTo equal to <request_id>; prints
                             "ok <NameID>" or "refused <why>".

Every server binds 127.0.0.1 only, and the browser refuses any other address.
"""

import base64
import datetime
import html.parser
import http.cookiejar
import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
import zlib

SAMLP = "urn:oasis:names:tc:SAML:2.0:protocol"
SAML = "urn:oasis:names:tc:SAML:2.0:assertion"


def loopback_only(url):
    host = urllib.parse.urlsplit(url).hostname
    if host != "127.0.0.1":
        raise ValueError("not a loopback address: %s" % url)


class FormParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.forms = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"action": a.get("action", ""), "method": a.get("method", "get").lower(), "inputs": []})
        elif tag == "input" and self.forms:
            self.forms[-1]["inputs"].append((a.get("name"), a.get("type", "text"), a.get("value", "")))


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def browse(line, login):
    hold = 0
    if line.startswith("after="):
        held, line = line.split(" ", 1)
        hold = float(held[len("after="):])
    url = line
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar), NoRedirect)
    method, data = "GET", None
    for _ in range(30):
        loopback_only(url)
        request = urllib.request.Request(url, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/x-www-form-urlencoded")
        try:
            answer = opener.open(request, timeout=30)
            status, headers, body = answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as e:
            status, headers, body = e.code, e.headers, e.read()
        if status in (301, 302, 303, 307, 308):
            url = urllib.parse.urljoin(url, headers["Location"])
            if hold and urllib.parse.urlsplit(url).path.startswith("/sso/"):
                time.sleep(hold)
            if status in (301, 302, 303):
                method, data = "GET", None
            continue
        path = urllib.parse.urlsplit(url).path
        if path.startswith("/sso/"):
            return "%d %s" % (status, url)
        parser = FormParser()
        parser.feed(body.decode("utf-8", "replace"))
        if not parser.forms:
            return "%d %s" % (status, url)
        form = parser.forms[0]
        fields = []
        for name, kind, value in form["inputs"]:
            if not name:
                continue
            if name == "login":
                value = login
            elif kind == "password":
                value = "any password"
            fields.append((name, value))
        url = urllib.parse.urljoin(url, form["action"] or url)
        if form["method"] == "post":
            method, data = "POST", urllib.parse.urlencode(fields).encode()
        else:
            url = url.split("?")[0] + "?" + urllib.parse.urlencode(fields)
            method, data = "GET", None
    return "0 too-many-steps"


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verified_id_token(token, token_url, client_id):
    """The ID token's claims when its RS256 signature verifies with the provider's published key
    (discovery, then its JWKS), its issuer is the provider, its audience the client and it has not
    expired; else None."""
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding, rsa
    issuer = token_url.rsplit("/", 1)[0]
    discovery = json.loads(urllib.request.urlopen(issuer + "/.well-known/openid-configuration",
                                                  timeout=30).read())
    loopback_only(discovery["jwks_uri"])
    keys = json.loads(urllib.request.urlopen(discovery["jwks_uri"], timeout=30).read())["keys"]
    head_b64, body_b64, sig_b64 = token.split(".")
    head = json.loads(b64url(head_b64))
    if head.get("alg") != "RS256":
        return None
    for key in keys:
        if key.get("kty") != "RSA" or key.get("kid") != head.get("kid"):
            continue
        public = rsa.RSAPublicNumbers(int.from_bytes(b64url(key["e"]), "big"),
                                      int.from_bytes(b64url(key["n"]), "big")).public_key()
        try:
            public.verify(b64url(sig_b64), (head_b64 + "." + body_b64).encode(),
                          padding.PKCS1v15(), hashes.SHA256())
        except InvalidSignature:
            return None
        claims = json.loads(b64url(body_b64))
        audience = claims.get("aud")
        audiences = audience if isinstance(audience, list) else [audience]
        if claims.get("iss") != issuer or client_id not in audiences:
            return None
        if claims.get("exp", 0) < datetime.datetime.now(datetime.timezone.utc).timestamp():
            return None
        return claims
    return None


def redeem(token_url, client_id, line, user_claim="sub"):
    code, verifier, redirect_uri, nonce = (line.split(" ") + [None])[:4]
    loopback_only(token_url)
    body = urllib.parse.urlencode({"grant_type": "authorization_code", "code": code,
                                   "redirect_uri": redirect_uri, "client_id": client_id,
                                   "code_verifier": verifier}).encode()
    request = urllib.request.Request(token_url, data=body, method="POST")
    request.add_header("Content-Type", "application/x-www-form-urlencoded")
    try:
        answer = json.loads(urllib.request.urlopen(request, timeout=30).read())
    except urllib.error.HTTPError as e:
        return "refused " + json.loads(e.read()).get("error", str(e.code))
    claims = verified_id_token(answer["id_token"], token_url, client_id)
    if claims is None:
        return "refused id-token"
    if nonce is not None and claims.get("nonce") != nonce:
        return "refused nonce"
    user = claims.get(user_claim)
    if user is None and answer.get("access_token"):
        # A claim the ID token leaves out comes from the user info endpoint, for the same subject.
        issuer = token_url.rsplit("/", 1)[0]
        endpoint = discovered(issuer).get("userinfo_endpoint")
        if endpoint:
            loopback_only(endpoint)
            request = urllib.request.Request(endpoint)
            request.add_header("Authorization", "Bearer " + answer["access_token"])
            info = json.loads(urllib.request.urlopen(request, timeout=30).read())
            if info.get("sub") == claims.get("sub"):
                user = info.get(user_claim)
    if not isinstance(user, str) or not user:
        return "refused " + user_claim
    return "ok " + user


def discovered(issuer):
    """The provider's discovery document, its endpoints on the loopback only."""
    loopback_only(issuer)
    document = json.loads(urllib.request.urlopen(issuer + "/.well-known/openid-configuration",
                                                 timeout=30).read())
    for name in ("authorization_endpoint", "token_endpoint"):
        loopback_only(document[name])
    return document


def make_key(directory):
    key = os.path.join(directory, "idp.key")
    cert = os.path.join(directory, "idp.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-subj", "/CN=idp.test", "-days", "1"],
                   check=True, capture_output=True)
    return key, cert


def signed_response(key, cert, login, request_id, acs, issuer):
    import xmlsec
    from lxml import etree
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = now.strftime("%Y-%m-%dT%H:%M:%SZ")
    later = (now + datetime.timedelta(minutes=5)).strftime("%Y-%m-%dT%H:%M:%SZ")
    response_id = "_" + uuid.uuid4().hex
    assertion_id = "_" + uuid.uuid4().hex
    root = etree.fromstring(
        ('<samlp:Response xmlns:samlp="%s" xmlns:saml="%s" ID="%s" Version="2.0" IssueInstant="%s"'
         ' Destination="%s" InResponseTo="%s"><saml:Issuer>%s</saml:Issuer>'
         '<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/>'
         '</samlp:Status><saml:Assertion ID="%s" Version="2.0" IssueInstant="%s">'
         '<saml:Issuer>%s</saml:Issuer><saml:Subject><saml:NameID>%s</saml:NameID>'
         '<saml:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer">'
         '<saml:SubjectConfirmationData InResponseTo="%s" Recipient="%s" NotOnOrAfter="%s"/>'
         '</saml:SubjectConfirmation></saml:Subject></saml:Assertion></samlp:Response>')
        % (SAMLP, SAML, response_id, stamp, acs, request_id, issuer, assertion_id, stamp, issuer,
           login, request_id, acs, later))
    signature = xmlsec.template.create(root, xmlsec.Transform.EXCL_C14N, xmlsec.Transform.RSA_SHA256)
    root.insert(1, signature)
    ref = xmlsec.template.add_reference(signature, xmlsec.Transform.SHA256, uri="#" + response_id)
    xmlsec.template.add_transform(ref, xmlsec.Transform.ENVELOPED)
    xmlsec.template.add_transform(ref, xmlsec.Transform.EXCL_C14N)
    xmlsec.template.add_x509_data(xmlsec.template.ensure_key_info(signature))
    xmlsec.tree.add_ids(root, ["ID"])
    ctx = xmlsec.SignatureContext()
    ctx.key = xmlsec.Key.from_file(key, xmlsec.KeyFormat.PEM)
    ctx.key.load_cert_from_file(cert, xmlsec.KeyFormat.PEM)
    ctx.sign(signature)
    return etree.tostring(root)


def saml_idp(login, directory):
    from lxml import etree
    key, cert = make_key(directory)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            try:
                xml = zlib.decompress(base64.b64decode(query["SAMLRequest"][0], validate=True), -15)
                request = etree.fromstring(xml)
                acs = request.get("AssertionConsumerServiceURL")
                loopback_only(acs)
                issuer = "%s://127.0.0.1:%d/idp" % (self.server.scheme, self.server.server_port)
                response = signed_response(key, cert, login, request.get("ID"), acs, issuer)
            except Exception as e:  # a request the double cannot answer
                self.send_error(400, str(e))
                return
            relay = query.get("RelayState", [""])[0]
            page = ('<!DOCTYPE html><html><body><form method="post" action="%s">'
                    '<input type="hidden" name="SAMLResponse" value="%s"/>'
                    '<input type="hidden" name="RelayState" value="%s"/>'
                    '<input type="submit" value="Continue"/></form></body></html>'
                    % (html.escape(acs), base64.b64encode(response).decode(), html.escape(relay)))
            body = page.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.scheme = "http"
    cert_file, key_file = os.environ.get("VANTREL_SSO_TLS_CERT"), os.environ.get("VANTREL_SSO_TLS_KEY")
    if cert_file and key_file:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        server.scheme = "https"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready %d" % server.server_port, flush=True)
    for line in sys.stdin:
        if line.strip() == "stop":
            break
    server.shutdown()
    print("stopped", flush=True)


def saml_verify(cert, line):
    from lxml import etree
    response_b64, request_id = line.split(" ")
    xml = base64.b64decode(response_b64, validate=True)
    with tempfile.NamedTemporaryFile(suffix=".xml") as f:
        f.write(xml)
        f.flush()
        check = subprocess.run(["xmlsec1", "--verify", "--pubkey-cert-pem", cert, "--id-attr:ID",
                                "urn:oasis:names:tc:SAML:2.0:protocol:Response", f.name],
                               capture_output=True)
    if check.returncode != 0:
        return "refused signature"
    root = etree.fromstring(xml)
    if root.get("InResponseTo") != request_id:
        return "refused in-response-to"
    name = root.find(".//{%s}NameID" % SAML)
    return "ok " + name.text


def chromium_driver(profile):
    import shutil
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    # Nothing but the pages the sign-in goes through: no background services of the browser.
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--no-default-browser-check", "--disable-extensions", "--disable-sync",
                "--disable-background-networking", "--disable-component-update",
                "--disable-default-apps", "--user-data-dir=" + os.path.join(profile, "data")):
        options.add_argument(arg)
    # The providers of the tests serve https with a certificate made for the test run.
    if os.environ.get("VANTREL_SSO_TLS_CERT"):
        options.add_argument("--ignore-certificate-errors")
    # chromedriver and the browsers it starts form a process group of their own, so that the
    # whole group can be ended at once however this script is stopped (see end_browser).
    # Their own temporary files go into the profile's folder, which end_browser removes.
    env = dict(os.environ, TMPDIR=profile)
    service = Service(executable_path=shutil.which("chromedriver"), port=0, env=env,
                      popen_kw={"start_new_session": True})
    return webdriver.Chrome(service=service, options=options)


def end_browser(driver, profile):
    """Ends chromedriver and every browser process it started, then removes the profile."""
    import shutil
    process = getattr(driver.service, "process", None) if driver is not None else None
    if process is not None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        process.wait()
    if profile:
        shutil.rmtree(profile, ignore_errors=True)


def chromium_browse(driver, url, login):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    loopback_only(url)
    driver.get(url)
    for _ in range(30):
        current = driver.current_url
        parts = urllib.parse.urlsplit(current)
        if parts.hostname != "127.0.0.1":
            return "refused %s" % current
        if parts.path in ("/sso/oidc", "/sso/saml"):
            text = driver.find_element(By.TAG_NAME, "body").text
            return "page %s %s" % (current, " ".join(text.split()))
        forms = driver.find_elements(By.TAG_NAME, "form")
        if not forms:
            return "page %s (no form)" % current
        form = forms[0]
        for field in form.find_elements(By.TAG_NAME, "input"):
            if field.get_attribute("name") == "login":
                field.clear()
                field.send_keys(login)
            elif field.get_attribute("type") == "password":
                field.clear()
                field.send_keys("any password")
        buttons = form.find_elements(By.CSS_SELECTOR, "button[type=submit], input[type=submit], button")
        if buttons:
            buttons[0].click()
        else:
            form.submit()
        WebDriverWait(driver, 30).until(lambda d: not form_attached(form))
    return "refused too-many-steps"


def form_attached(form):
    try:
        form.is_enabled()
        return True
    except Exception:  # the page it was on is gone
        return False


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    # The providers' https certificate, made for the test run, is the one to trust.
    if os.environ.get("VANTREL_SSO_TLS_CERT"):
        os.environ["SSL_CERT_FILE"] = os.environ["VANTREL_SSO_TLS_CERT"]
    if mode == "saml-idp":
        saml_idp(*args)
        return
    driver = None
    profile = None
    token_url = None
    if mode == "oidc-service":
        try:
            document = discovered(args[0])
        except Exception as e:
            print("refused discovery " + type(e).__name__, flush=True)
            return
        token_url = document["token_endpoint"]
        print("ready " + document["authorization_endpoint"], flush=True)
    if mode == "chromium":
        profile = tempfile.mkdtemp(prefix="vantrel-sso-chromium-")
        driver = chromium_driver(profile)
        # The tests stop this script with SIGTERM (then SIGKILL a second later): the browser's
        # group goes with it, never left running.
        def on_term(signum, frame):
            end_browser(driver, profile)
            os._exit(0)
        signal.signal(signal.SIGTERM, on_term)
    for line in sys.stdin:
        line = line.strip()
        try:
            if mode == "browser":
                out = browse(line, args[0])
            elif mode == "chromium":
                out = chromium_browse(driver, line, args[0])
            elif mode == "redeem":
                out = redeem(args[0], args[1], line)
            elif mode == "oidc-service":
                out = redeem(token_url, args[1], " ".join(line.split(" ")[:3]), args[2])
            elif mode == "saml-verify":
                out = saml_verify(args[0], line)
            else:
                out = "refused mode"
        except Exception as e:
            out = "refused " + type(e).__name__
        print(out, flush=True)
    if driver is not None:
        end_browser(driver, profile)


if __name__ == "__main__":
    main()
