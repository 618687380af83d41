// A real OAuth 2.0 authorization server in the place of Entra ID for the offsite sign-in tests:
// oidc-provider on 127.0.0.1 on a port the system picks, at the authority's paths
// ("/<tenant>/oauth2/v2.0/authorize" and ".../token"), one public client that must use PKCE
// S256, refresh tokens that rotate on every use, and an interaction that grants at once, so that
// the authorize address can be followed without a browser.
//
//   node entra_provider.mjs [--tls <cert.pem> <key.pem> <ca.pem>] <tenant> <client_id>
//                           <redirect_uri> <scope ...>
//
// With --tls it serves HTTPS with that certificate (the authority's scheme then being https), and
// follows its own addresses trusting that CA. A loopback redirect URI registered without a port
// takes the client's redirect on any port (a native client's, RFC 8252).
// Prints {"port":N} once it listens. Then one request per line on standard input:
//   follow <authorize URL>   follows it with a cookie jar to the redirect URI, requests that,
//                            and answers "<status of the redirect URI's answer> <code seen 0|1>"
//   issued                   answers the access tokens issued so far, space-separated
// The process ends when standard input closes.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { createInterface } from 'node:readline';
import Provider, { interactionPolicy } from 'oidc-provider';

// Standard output is the request protocol's; the provider's notices go to standard error.
const say = (line) => process.stdout.write(`${line}\n`);
for (const level of ['log', 'info', 'warn']) console[level] = (...a) => console.error(...a);

const args = process.argv.slice(2);
let tls;
if (args[0] === '--tls') {
  const [cert, key, ca] = args.splice(0, 4).slice(1).map((f) => readFileSync(f));
  tls = { cert, key, ca };
}
const [tenant, clientId, redirectUri, ...scopes] = args;
const issued = [];
const server = tls ? https.createServer({ cert: tls.cert, key: tls.key }) : http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
const base = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;

const policy = interactionPolicy.base();
// Entra's "prompt=select_account": requestable, satisfied by the one account there is.
policy.add(new interactionPolicy.Prompt({ name: 'select_account', requestable: true }), 0);

const provider = new Provider(`${base}/${tenant}/v2.0`, {
  clients: [{
    client_id: clientId,
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    redirect_uris: [redirectUri],
    response_types: ['code'],
    grant_types: ['authorization_code', 'refresh_token'],
  }],
  scopes: ['openid', 'offline_access', ...scopes],
  pkce: { required: () => true, methods: ['S256'] },
  rotateRefreshToken: true,
  // Entra ID issues a refresh token for offline_access without asking for consent again.
  async issueRefreshToken(ctx, client) {
    return client.grantTypeAllowed('refresh_token');
  },
  routes: {
    authorization: `/${tenant}/oauth2/v2.0/authorize`,
    token: `/${tenant}/oauth2/v2.0/token`,
  },
  interactions: { policy, url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  cookies: { keys: ['vantrel-entra-test-cookie-key'] },
  features: { devInteractions: { enabled: false } },
  async findAccount(ctx, id) {
    return { accountId: id, async claims() { return { sub: id }; } };
  },
});
// Opaque tokens are saved (their value is the jti); structured ones only issued.
for (const event of ['access_token.saved', 'access_token.issued']) {
  provider.on(event, (token) => issued.push(token.jti));
}

// Grants at once whatever the client asked for.
async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const grant = new provider.Grant({ accountId: 'archiver', clientId });
  grant.addOIDCScope(details.params.scope);
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, {
    login: { accountId: 'archiver' }, consent: { grantId }, select_account: {},
  }, { mergeWithLastSubmission: false });
}

const callback = provider.callback();
const authorizePath = `/${tenant}/oauth2/v2.0/authorize`;
server.on('request', (req, res) => {
  // Entra ID keeps offline_access without prompt=consent; oidc-provider, by the OpenID Connect
  // rule, drops it unless consent is prompted, so the stand-in adds that prompt (its interaction
  // grants at once anyway).
  if (req.url.startsWith(`${authorizePath}?`)) {
    const url = new URL(req.url, base);
    url.searchParams.set('prompt', `${url.searchParams.get('prompt') ?? ''} consent`.trim());
    req.url = `${url.pathname}${url.search}`;
  }
  if (req.url.startsWith('/interaction/')) {
    interaction(req, res).catch((e) => { res.writeHead(500); res.end(String(e)); });
  } else {
    callback(req, res);
  }
});

// One GET without following its redirect: status, headers and text (HTTPS trusting --tls's CA).
function get(url, headers = {}) {
  const target = new URL(url);
  const secure = target.protocol === 'https:';
  const options = { headers, ...(secure && tls ? { ca: tls.ca } : {}) };
  return new Promise((resolve, reject) => {
    const req = (secure ? https : http).request(target, options, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end();
  });
}

// Follows redirects by hand, keeping cookies, until the redirect URI.
async function follow(url) {
  const jar = new Map();
  for (let hop = 0; hop < 20; hop += 1) {
    if (url.startsWith(redirectUri.split('?')[0]) || !url.startsWith(base)) {
      const seen = new URL(url).searchParams.has('code') ? 1 : 0;
      const answer = await get(url.replace('//localhost:', '//127.0.0.1:'));
      return `${answer.status} ${seen}`;
    }
    const cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
    const answer = await get(url, cookie ? { cookie } : {});
    for (const c of answer.headers['set-cookie'] ?? []) {
      const [pair] = c.split(';');
      const at = pair.indexOf('=');
      jar.set(pair.slice(0, at), pair.slice(at + 1));
    }
    const { location } = answer.headers;
    if (!location) return `error ${answer.status} ${answer.text.slice(0, 200).replace(/\s+/g, ' ')}`;
    url = new URL(location, url).href;
  }
  return 'error too many redirects';
}

say(JSON.stringify({ port }));
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const [verb, arg] = line.split(' ');
  try {
    if (verb === 'follow') say(await follow(arg));
    else if (verb === 'issued') say(issued.join(' '));
    else say('error unknown request');
  } catch (e) {
    say(`error ${String(e).replace(/\s+/g, ' ')}`);
  }
}
process.exit(0);
