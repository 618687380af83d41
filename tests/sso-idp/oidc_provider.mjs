// A real OpenID Connect provider for the single sign-on tests: oidc-provider on 127.0.0.1 on a
// port the system picks, with one public client (no secret) that must use PKCE S256 and the given
// loopback redirect address. The accounts are the dev interactions' (any login and password);
// the ID token carries the login as "sub" and "email".
//
//   node oidc_provider.mjs <client_id> <redirect_uri>
//
// Prints "ready <port>" once it listens; stops on SIGTERM or when its standard input closes.
// With VANTREL_SSO_TLS_CERT and VANTREL_SSO_TLS_KEY (PEM files) it serves https with that
// certificate, as a provider the system browser is sent to must. VANTREL_OIDC_CODE_TTL (seconds)
// shortens the life of its authorization codes (otherwise oidc-provider's 60 seconds).

import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import Provider from 'oidc-provider';

const [clientId, redirectUri] = process.argv.slice(2);
if (!clientId || !redirectUri) {
  console.error('usage: oidc_provider.mjs <client_id> <redirect_uri>');
  process.exit(2);
}

const certFile = process.env.VANTREL_SSO_TLS_CERT;
const keyFile = process.env.VANTREL_SSO_TLS_KEY;
const tls = certFile && keyFile;
const server = tls
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) })
  : http.createServer();
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const issuer = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: clientId,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: [redirectUri],
      response_types: ['code'],
      grant_types: ['authorization_code'],
    }],
    pkce: { required: () => true },
    ...(process.env.VANTREL_OIDC_CODE_TTL
      ? { ttl: { AuthorizationCode: Number(process.env.VANTREL_OIDC_CODE_TTL) } }
      : {}),
    claims: { openid: ['sub'], email: ['email'] },
    cookies: { keys: ['vantrel-sso-test-cookie-key'] },
    async findAccount(ctx, id) {
      return { accountId: id, async claims() { return { sub: id, email: id }; } };
    },
  });
  // The dev interactions warn once on standard error; that is expected here.
  server.on('request', provider.callback());
  console.log(`ready ${port}`);
});

process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
