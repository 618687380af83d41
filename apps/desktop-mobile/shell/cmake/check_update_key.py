# Checks that a text is the standard base64 of a minisign public-key file: two lines ending in
# a line feed, a comment naming the key id in 16 upper-case hex digits, then the base64 of the
# 42-byte key (the "Ed" tag, the 8-byte key id in little-endian order, the Ed25519 key) with the
# same id. Prints the complaint and exits 1 otherwise.
import base64, binascii, re, sys

text = sys.argv[1]
try:
    if len(text) != 152:
        raise ValueError("%d characters, not 152" % len(text))
    data = base64.b64decode(text, validate=True)
    lines = data.decode("ascii").split("\n")
    if len(lines) != 3 or lines[2] != "":
        raise ValueError("not two lines each ending in a line feed")
    m = re.fullmatch(r"untrusted comment: .*\b([0-9A-F]{16})", lines[0])
    if not m:
        raise ValueError("the comment names no key id of 16 upper-case hex digits")
    key = base64.b64decode(lines[1], validate=True)
    if len(key) != 42 or key[:2] != b"Ed":
        raise ValueError("the key is not a 42-byte Ed25519 minisign key")
    if key[2:10][::-1].hex().upper() != m.group(1):
        raise ValueError("the comment's key id is not the key's")
except (ValueError, binascii.Error, UnicodeDecodeError) as e:
    print(e)
    sys.exit(1)
