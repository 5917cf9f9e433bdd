// A real OpenID Connect provider (npm oidc-provider), written for this project: the sign-in
// tests' provider and the demo's.
//   node provider.mjs REDIRECT_URI CLIENT_SECRET [--port N] [--choose]
// Listens on 127.0.0.1 (a free port unless --port says which) with one confidential client
// ("ventrel-test"). Its login and consent pages are replaced: by default a route that signs
// the one test account in and grants what was asked, so a test completes the flow by
// following redirects; with --choose a page that lists the demo accounts (a visitor, a
// member, a staff member) with one button each, so a person or a browser test picks who
// signs in. Prints "listening on PORT" once it accepts connections; with --choose also one
// line per account.
import http from 'node:http';
import Provider from 'oidc-provider';

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args.splice(at, 2)[1] : undefined;
};
const flag = (name) => {
  const at = args.indexOf(name);
  return at >= 0 && args.splice(at, 1).length > 0;
};
const port = Number(option('--port') ?? 0);
const choose = flag('--choose');
const [redirectUri, clientSecret] = args;

const testAccount = {
  sub: 'ann-0001',
  preferred_username: 'ann',
  name: 'Ann Example',
  email: 'ann@example.test',
  groups: ['makers', 'staff'],
};
// The demo's people: the groups are those the bundled example site gates on.
const demoAccounts = [
  { sub: 'demo-visitor', preferred_username: 'vera', name: 'Vera Visitor',
    email: 'vera@example.test', groups: [], role: 'a visitor, in no group' },
  { sub: 'demo-member', preferred_username: 'milo', name: 'Milo Member',
    email: 'milo@example.test', groups: ['members'], role: 'a member (group members)' },
  { sub: 'demo-staff', preferred_username: 'sam', name: 'Sam Staff',
    email: 'sam@example.test', groups: ['members', 'staff'],
    role: 'a staff member (groups members, staff: the desk)' },
];
const accounts = choose ? demoAccounts : [testAccount];
const accountOf = (sub) => accounts.find((a) => a.sub === sub);

const configuration = {
  clients: [{
    client_id: 'ventrel-test',
    client_secret: clientSecret,
    redirect_uris: [redirectUri],
    grant_types: ['authorization_code'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_basic',
  }],
  pkce: { required: () => true },
  scopes: ['openid', 'profile', 'email', 'groups'],
  claims: {
    openid: ['sub'],
    profile: ['name', 'preferred_username'],
    email: ['email'],
    groups: ['groups'],
  },
  // Scope claims go into the ID token too, where the host reads them.
  conformIdTokenClaims: false,
  features: { devInteractions: { enabled: false } },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  cookies: { keys: ['test-only-cookie-signing-key'] },
  findAccount: async (ctx, id) => {
    const account = accountOf(id);
    if (!account) return undefined;
    const { role, ...claims } = account;
    return { accountId: id, claims: async () => claims };
  },
};
let provider;

const escapeHtml = (text) => String(text).replace(/[&<>"']/g,
  (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

function chooser(res, uid) {
  const buttons = accounts.map((a) => `<li><button type="submit" name="account" value="${
    escapeHtml(a.sub)}">${escapeHtml(a.name)}</button> <span>${escapeHtml(a.role)}</span></li>`);
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  res.end(`<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport"
content="width=device-width, initial-scale=1"><title>Demo sign-in</title></head><body><main>
<h1>Demo sign-in</h1><p>Choose who signs in (demo accounts, no password).</p>
<form method="post" action="/interaction/${escapeHtml(uid)}"><ul>${buttons.join('')}</ul>
</form></main></body></html>`);
}

async function formBody(req) {
  let body = '';
  for await (const chunk of req) {
    body += chunk;
    if (body.length > 4096) break;
  }
  return new URLSearchParams(body);
}

async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  if (details.prompt.name === 'login') {
    let sub = testAccount.sub;
    if (choose) {
      if (req.method !== 'POST') return chooser(res, details.uid);
      sub = (await formBody(req)).get('account');
      if (!accountOf(sub)) return chooser(res, details.uid);
    }
    await provider.interactionFinished(req, res, { login: { accountId: sub } },
      { mergeWithLastSubmission: false });
    return undefined;
  }
  const grant = new provider.Grant({ accountId: details.session.accountId,
    clientId: details.params.client_id });
  grant.addOIDCScope(details.params.scope);
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { consent: { grantId } },
    { mergeWithLastSubmission: true });
  return undefined;
}

let callback;
const server = http.createServer((req, res) => {
  if (req.url.startsWith('/interaction/')) {
    interaction(req, res).catch((err) => {
      res.statusCode = 500;
      res.end(String(err));
    });
    return;
  }
  callback(req, res);
});
// The issuer names the port, so the provider is made once the port is known.
server.listen(port, '127.0.0.1', () => {
  const bound = server.address().port;
  provider = new Provider(`http://127.0.0.1:${bound}`, configuration);
  callback = provider.callback();
  if (choose)
    for (const a of accounts) console.log(`account ${a.name} (${a.preferred_username}): ${a.role}`);
  console.log(`listening on ${bound}`);
});
const stop = () => {
  server.close(() => process.exit(0));
  server.closeAllConnections();
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
