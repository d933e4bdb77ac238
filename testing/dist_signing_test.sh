#!/usr/bin/env bash
# dist_signing_test.sh ROOT BUILD WINE_PREFIX CHECK_SIGNER_EXE
#
# ./run dist with Authenticode signing, over what the build made (LUAU_DIST_BUILT: nothing is
# rebuilt under the running tests). A code-signing certificate of a test CA, as a PFX with a
# password file and as PEM certificate and encrypted key, signs every program and DLL, time-
# stamped by a time stamp server on 127.0.0.1; osslsigncode verify and the updater's own signer
# check (luau_check_signer under Wine: WinVerifyTrust and the trust file's thumbprint) accept
# each file, and refuse one changed after signing. An unsigned dist works as before and says
# so. Certificates that cannot sign code are refused with one line, laying nothing out and
# leaving an installation already there as it was. The password never shows.
set -euo pipefail
root=$1 build=$2 prefix=$3 checker=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/luau-dist-signing.XXXXXX")
tsa_pid=""
trap '[ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

secret="velquist-Kx7-not-for-logs"
printf '%s\n' "$secret" >pass.txt
printf 'not the password\n' >wrong.txt

dist() { LUAU_BUILD_DIR=$build LUAU_DIST_BUILT=1 "$root/run" dist "$@"; }

# ---- certificates: a test CA, and what it issues --------------------------------------------
cat >ca.cnf <<'EOF'
[ca]
default_ca = test
[test]
dir = .
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[code]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
[encipher]
basicConstraints = CA:FALSE
keyUsage = critical,keyEncipherment
extendedKeyUsage = codeSigning
[tsa]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
EOF
mkdir issued
: >index.txt
echo 01 >serial
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 60 \
    -subj "/CN=Velquist Test Root" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null

stamp() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
# issue NAME EXTENSIONS FROM UNTIL: NAME.key and NAME.pem, issued by the test CA.
issue() {
    openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" \
        -subj "/CN=Velquist Test $1" 2>/dev/null
    openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$1.csr" -out "$1.pem" \
        -extensions "$2" -startdate "$(stamp "$3")" -enddate "$(stamp "$4")" -notext 2>/dev/null
}
issue signer code "-1 day" "+30 days"
issue server server "-1 day" "+30 days"
issue encipher encipher "-1 day" "+30 days"
issue expired code "2020-01-01" "2020-02-01"
issue future code "+10 days" "+40 days"
issue tsa tsa "-1 day" "+30 days"
openssl pkcs12 -export -in signer.pem -inkey signer.key -certfile ca.pem -out signer.pfx \
    -passout file:pass.txt
openssl pkey -in signer.key -aes256 -passout file:pass.txt -out signer-encrypted.key
cat signer.pem ca.pem >signer-chain.pem
thumbprint=$(openssl x509 -in signer.pem -outform der | sha256sum | cut -d' ' -f1)
mkdir trust
printf 'luautoupdate-trust 1\nsigner %s\n' "$thumbprint" >trust/LuAutoUpdate.trust

# ---- a time stamp server on 127.0.0.1 ---------------------------------------------------------
coproc TSA { exec python3 "$root/testing/timestamp_server.py" "$work" tsa.pem tsa.key ca.pem; }
tsa_pid=$TSA_PID
read -r -t 30 tsa_port <&"${TSA[0]}" || { echo "the time stamp server did not start" >&2; exit 1; }
timestamp=http://127.0.0.1:$tsa_port/
# A port that nobody listens on: one the system hands out, then closed.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
# check_signer FILE: the updater's signer check under Wine, against the test's trust file.
check_signer() {
    "$root/tools/wine-run" "$prefix" "$checker" "$(windows_path "$1")" "$(windows_path "$work/trust")\\"
}
programs() { find "$1" -type f \( -iname '*.exe' -o -iname '*.dll' \) | sort; }

# expect_signed FOLDER WHAT [TIME-STAMPED]: every program and DLL accepted by both checks.
expect_signed() {
    local folder=$1 what=$2 stamped=${3:-} count=0 f out
    while IFS= read -r f; do
        count=$((count + 1))
        if ! out=$(osslsigncode verify -in "$f" -CAfile ca.pem -TSA-CAfile ca.pem </dev/null 2>&1); then
            fail "$what: osslsigncode verify refuses $(basename "$f")"
        elif [ -n "$stamped" ] && ! grep -q 'Timestamp Server Signature verification: ok' <<<"$out"; then
            fail "$what: $(basename "$f") carries no time stamp that verifies"
        elif ! out=$(check_signer "$f"); then
            fail "$what: the signer check refuses $(basename "$f"): $out"
        elif [ "$(tr -d '\r' <<<"$out")" != "verified: $thumbprint" ]; then
            fail "$what: $(basename "$f") verified for another signer: $out"
        fi
    done < <(programs "$folder")
    [ "$count" -eq 5 ] || fail "$what: $count programs and DLLs laid out, not 5"
    ok "$what: $count files signed, accepted by osslsigncode verify and by the signer check"
}

# expect_clean OUTPUT WHAT: the password shows nowhere.
expect_clean() {
    if grep -qF "$secret" <<<"$1"; then fail "$2: the password shows in the output"; fi
}

# ---- signed with a PFX, time-stamped ---------------------------------------------------------
if out=$(dist pfx --trust trust/LuAutoUpdate.trust --sign signer.pfx --sign-pass-file pass.txt \
    --timestamp "$timestamp" 2>&1); then
    expect_clean "$out" "PFX"
    grep -q "signed with Authenticode (SHA-256) by .*Velquist Test signer, time-stamped" <<<"$out" ||
        fail "PFX: the output does not say who signed: $out"
    expect_signed pfx/Velquist-Dureza "PFX, time-stamped" stamped
    cmp -s trust/LuAutoUpdate.trust pfx/Velquist-Dureza/LuAutoUpdate.trust ||
        fail "PFX: the trust file is not laid out"
    [ -x pfx/Velquist-Dureza/LuAutoUpdate.exe ] || fail "PFX: the programs lost their mode"
    [ -z "$(find pfx -name '.Velquist-Dureza.signing.*')" ] || fail "PFX: the staging folder is left"
else
    fail "PFX: ./run dist failed: $out"
fi

# ---- signed with a PEM certificate (and its chain) and an encrypted key --------------------
if out=$(dist pem --sign-cert signer-chain.pem --sign-key signer-encrypted.key \
    --sign-pass-file pass.txt 2>&1); then
    expect_clean "$out" "PEM"
    expect_signed pem/Velquist-Dureza "PEM certificate and key"
else
    fail "PEM: ./run dist failed: $out"
fi

# ---- a file changed after signing ------------------------------------------------------------
cp pfx/Velquist-Dureza/LuAutoUpdate.exe changed.exe
printf 'X' | dd of=changed.exe bs=1 seek=4096 conv=notrunc status=none
if out=$(check_signer "$work/changed.exe"); then
    fail "changed after signing: the signer check accepts it: $out"
elif ! grep -q '^refused: ' <<<"$out"; then
    fail "changed after signing: the signer check says: $out"
elif osslsigncode verify -in changed.exe -CAfile ca.pem </dev/null >/dev/null 2>&1; then
    fail "changed after signing: osslsigncode verify accepts it"
else
    ok "changed after signing: refused ($(tr -d '\r' <<<"$out"))"
fi

# ---- unsigned, as before ---------------------------------------------------------------------
if out=$(dist existing 2>&1); then
    grep -q '^no --sign: the programs are not signed' <<<"$out" ||
        fail "unsigned: the output does not say the programs are unsigned: $out"
    [ "$(programs existing/Velquist-Dureza | wc -l)" -eq 5 ] || fail "unsigned: not laid out whole"
    if out=$(check_signer "$work/existing/Velquist-Dureza/LuAutoUpdate.exe"); then
        fail "unsigned: the signer check accepts an unsigned program"
    else
        ok "unsigned: laid out as before and said so; the signer check refuses it ($(tr -d '\r' <<<"$out"))"
    fi
else
    fail "unsigned: ./run dist failed: $out"
fi

# ---- refusals: one line each, nothing laid out, an installation already there unchanged ------
snapshot() { (cd "$1" && find . -type f -exec sha256sum {} + | sort); }
before=$(snapshot existing)
refusals=(
    "server certificate|the certificate server.pem cannot sign code: its extended key usage is TLS Web Server Authentication|--sign-cert server.pem --sign-key server.key"
    "no digital signature|the certificate encipher.pem cannot sign code: its key usage lacks digital signature|--sign-cert encipher.pem --sign-key encipher.key"
    "expired|the certificate expired.pem has expired|--sign-cert expired.pem --sign-key expired.key"
    "not valid yet|the certificate future.pem is not valid yet|--sign-cert future.pem --sign-key future.key"
    "another key|the private key server.key is not the key of the certificate signer.pem|--sign-cert signer.pem --sign-key server.key"
    "PFX, wrong password|signer.pfx: wrong password|--sign signer.pfx --sign-pass-file wrong.txt"
    "PFX, no password|signer.pfx needs its password|--sign signer.pfx"
    "key, wrong password|signer-encrypted.key: wrong password|--sign-cert signer.pem --sign-key signer-encrypted.key --sign-pass-file wrong.txt"
    "key, no password|signer-encrypted.key is encrypted|--sign-cert signer.pem --sign-key signer-encrypted.key"
    "no PFX|pass.txt is no PFX|--sign pass.txt --sign-pass-file pass.txt"
    "certificate without key|--sign-cert CERT and --sign-key KEY go together|--sign-cert signer.pem"
    "time stamp server away|cannot sign LuAutoUpdate.exe (time stamp server http://127.0.0.1:$closed_port/)|--sign signer.pfx --sign-pass-file pass.txt --timestamp http://127.0.0.1:$closed_port/"
)
for refusal in "${refusals[@]}"; do
    IFS='|' read -r name expected options <<<"$refusal"
    read -ra args <<<"$options"
    failed_before=$failures
    for target in existing "fresh-$((RANDOM))"; do
        status=0
        dist "$target" "${args[@]}" >stdout.txt 2>stderr.txt || status=$?
        err=$(cat stderr.txt)
        expect_clean "$(cat stdout.txt) $err" "$name"
        if [ "$status" -ne 2 ]; then
            fail "$name: exit status $status, not 2: $err"
        elif [ "$(wc -l <stderr.txt)" -ne 1 ] || ! grep -qF "./run dist: $expected" stderr.txt; then
            fail "$name: not the one line expected ($expected): $err"
        elif [ "$target" = existing ] && [ "$(snapshot existing)" != "$before" ]; then
            fail "$name: the installation already there was changed"
        elif [ "$target" != existing ] && [ -e "$target" ]; then
            fail "$name: $target was made"
        elif [ -n "$(find existing -name '.Velquist-Dureza.signing.*')" ]; then
            fail "$name: a staging folder is left"
        fi
    done
    [ "$failures" -ne "$failed_before" ] || ok "$name: refused ($expected)"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "every case passed"
