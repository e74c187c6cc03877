// marrowfen browser interface.
//
// Talks only to the daemon that served it, with relative same-origin requests; the session
// cookie set on the page answer carries the credential. Every value from an answer goes into
// the page as a text node or an attribute value, never as markup, because repository names,
// descriptions and ids may come from other peers.
'use strict';

(function () {
  const state = {
    peerId: '',      // full id, for the copy actions
    repo: '',        // repository shown in the detail panel
    openLogs: new Set(),  // jobs whose log box is open
    logs: new Map(),      // job id -> the loaded job view with its result
    runOpen: false,       // a run's detail is shown: the periodic refresh leaves it alone
  };

  // ---- DOM helpers ------------------------------------------------------------------------

  function $(id) { return document.getElementById(id); }

  function text(value) {
    return value === null || value === undefined ? '' : String(value);
  }

  // el('div', {class: 'x', data: {action: 'a'}, title: 't'}, child, 'text', ...)
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (key === 'data') {
        for (const [name, v] of Object.entries(value)) node.dataset[name] = text(v);
      } else if (value !== undefined && value !== null) {
        node.setAttribute(key, text(value));
      }
    }
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(text(child)));
    }
    return node;
  }

  // Children as el() takes them: null, undefined and false are left out, not written as text.
  function fill(target, ...nodes) {
    const node = typeof target === 'string' ? $(target) : target;
    node.replaceChildren(...nodes.filter((child) => child !== null && child !== undefined && child !== false)
      .map((child) => (child instanceof Node ? child : document.createTextNode(text(child)))));
  }

  function note(message, kind) {
    return el('p', { class: kind ? 'note ' + kind : 'note' }, message);
  }

  // What a view says when its route answered 401: the page has no session.
  const LOGIN_TEXT = 'Not logged in: run `marrowfen login` on this node\'s machine and open the link it prints ' +
    '(or the one the daemon printed at start).';

  function loadFailed(e, message) {
    return e && e.status === 401 ? note(LOGIN_TEXT, 'error login-needed') : note(message, 'error');
  }

  function badge(label, colour) {
    return el('span', { class: 'badge badge-' + colour }, label);
  }

  // ---- Shared formatting ------------------------------------------------------------------

  function shortId(id, length) {
    return text(id).slice(0, length) + '...';
  }

  function formatSize(bytes) {
    const n = Number(bytes);
    if (!Number.isFinite(n) || n <= 0) return '0 B';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = Math.min(Math.floor(Math.log(n) / Math.log(1024)), units.length - 1);
    // The logarithm can land just below a whole power of 1024.
    if (i < units.length - 1 && n >= Math.pow(1024, i + 1)) i += 1;
    const value = n / Math.pow(1024, i);
    return (i === 0 ? String(Math.round(value)) : value.toFixed(1)) + ' ' + units[i];
  }

  function formatParams(count) {
    if (count === null || count === undefined || !Number.isFinite(Number(count))) return '?';
    const n = Number(count);
    if (n >= 1e9) return (n / 1e9).toFixed(1) + 'B';
    if (n >= 1e6) return (n / 1e6).toFixed(1) + 'M';
    if (n >= 1e3) return (n / 1e3).toFixed(1) + 'K';
    return String(n);
  }

  function formatTime(value) {
    const date = new Date(typeof value === 'number' && value < 1e12 ? value * 1000 : value);
    return Number.isNaN(date.getTime()) ? text(value) : date.toLocaleString();
  }

  // Path segment for a repository name: encoded, so that names holding "/", "?", "#" or "%"
  // still reach their own routes.
  function seg(name) {
    return encodeURIComponent(text(name));
  }

  // ---- Requests ---------------------------------------------------------------------------

  class HttpError extends Error {
    constructor(status, reason) {
      super(httpFailure(status, reason));
      this.status = status;
      this.reason = reason || '';
    }
  }

  // The daemon's reason for a refusal: the "error" text of a JSON body, else nothing.
  async function reasonOf(response) {
    try {
      const body = await response.json();
      return body !== null && typeof body === 'object' && typeof body.error === 'string' ? body.error : '';
    } catch (e) {
      return '';
    }
  }

  // "HTTP 502", and the daemon's reason after it when it gave one.
  function httpFailure(status, reason) {
    return 'HTTP ' + status + (reason ? ': ' + reason : '');
  }

  // GET a JSON answer. Throws HttpError for a status other than success, and a plain Error for
  // a network failure or an answer that is not JSON of the expected kind.
  async function getJson(path, expect) {
    const response = await fetch(path, { credentials: 'same-origin' });
    if (!response.ok) throw new HttpError(response.status, await reasonOf(response));
    const body = await response.json();
    if (expect === 'array' && !Array.isArray(body)) throw new Error('expected an array');
    if (expect === 'object' && (body === null || typeof body !== 'object' || Array.isArray(body))) {
      throw new Error('expected an object');
    }
    return body;
  }

  async function postJson(path, body) {
    return fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
  }

  // ---- Toasts and clipboard ---------------------------------------------------------------

  function toast(message) {
    const node = el('div', { class: 'toast' }, message);
    $('toasts').append(node);
    requestAnimationFrame(() => node.classList.add('show'));
    setTimeout(() => node.remove(), 3000);
  }

  async function copy(value, message) {
    try {
      if (navigator.clipboard && window.isSecureContext) {
        await navigator.clipboard.writeText(value);
      } else {
        // Plain-http pages from another machine have no clipboard API.
        const area = el('textarea', { class: 'offscreen', readonly: '' });
        area.value = value;
        document.body.append(area);
        area.select();
        const ok = document.execCommand('copy');
        area.remove();
        if (!ok) throw new Error('copy refused');
      }
      toast(message);
    } catch (e) {
      toast('Copy failed');
    }
  }

  // ---- Navigation -------------------------------------------------------------------------

  function showPanel(name) {
    for (const panel of document.querySelectorAll('.panel')) {
      panel.classList.toggle('active', panel.id === 'panel-' + name);
    }
  }

  function showTab(name) {
    showPanel(name);
    for (const tab of document.querySelectorAll('.tab')) {
      tab.classList.toggle('active', tab.dataset.arg === name);
    }
  }

  function showSub(group, name) {
    for (const sub of document.querySelectorAll('.subpanel[data-group="' + group + '"]')) {
      sub.classList.toggle('active', sub.id === group + '-sub-' + name);
    }
    for (const button of document.querySelectorAll('.subtab[data-group="' + group + '"]')) {
      button.classList.toggle('active', button.dataset.arg === name);
    }
  }

  // ---- Identity ---------------------------------------------------------------------------

  async function loadIdentity() {
    const badgeNode = $('peer-badge');
    try {
      const id = await getJson('/api/id', 'object');
      if (typeof id.peer_id !== 'string' || id.peer_id === '') throw new Error('no peer_id');
      state.peerId = id.peer_id;
      badgeNode.textContent = shortId(id.peer_id, 16);
      badgeNode.title = id.peer_id;
      badgeNode.classList.remove('offline');
      $('identity-peer-id').textContent = id.peer_id;
    } catch (e) {
      state.peerId = '';
      badgeNode.textContent = 'daemon offline';
      badgeNode.removeAttribute('title');
      badgeNode.classList.add('offline');
      $('identity-peer-id').textContent = 'daemon offline';
    }
  }

  // Without a session the local actions fail: the header then points to the page that says how
  // to log in.
  async function loadSession() {
    const link = $('login-link');
    let session = false;
    try {
      session = (await getJson('/api/session', 'object')).session === true;
    } catch (e) {
      session = false;
    }
    link.hidden = session;
    link.dataset.session = session ? 'yes' : 'no';
    let banner = $('login-banner');
    if (!session && !banner) {
      banner = el('div', { id: 'login-banner', class: 'note error login-needed' }, LOGIN_TEXT);
      document.querySelector('main')?.prepend(banner);
    } else if (session && banner) {
      banner.remove();
    }
  }

  function copyPeerId() {
    if (state.peerId) copy(state.peerId, 'Peer ID copied to clipboard');
  }

  // ---- Repos ------------------------------------------------------------------------------

  function repoCard(repo) {
    const cloneLine = 'git clone ' + text(repo.clone_url);
    return el('div', { class: 'card repo-card' },
      el('div', { class: 'repo-head' },
        el('a', { class: 'repo-name', href: '#repos', data: { action: 'open-repo', arg: repo.name } }, repo.name),
        repo.seeding ? badge('seeding', 'green') : badge('paused', 'orange')),
      text(repo.description) !== '' ? el('p', { class: 'repo-desc' }, repo.description) : null,
      el('code', { class: 'clone-line', title: 'Click to copy', data: { action: 'copy-text', arg: cloneLine } },
        cloneLine));
  }

  async function loadRepos() {
    let repos;
    try {
      repos = await getJson('/api/repos', 'array');
    } catch (e) {
      fill('repo-list', note('Cannot connect to daemon. Is it running?', 'error'));
      return;
    }
    if (repos.length === 0) {
      fill('repo-list', el('div', { class: 'empty' },
        el('p', {}, 'No repositories yet.'),
        el('p', { class: 'muted' }, 'Add one with ', el('code', {}, 'marrowfen add <path>'))));
      return;
    }
    fill('repo-list', ...repos.map(repoCard));
  }

  // ---- Repository detail ------------------------------------------------------------------

  function openRepo(name) {
    state.repo = text(name);
    $('repo-detail-name').textContent = state.repo;
    showPanel('repo-detail');
    showSub('repo', 'commits');
    fill('commit-list', note('Loading...'));
    fill('branch-list', note('Loading...'));
    fill('acl-view', note('Loading...'));
    loadCommits(state.repo);
    loadBranches(state.repo);
    loadAcl(state.repo);
  }

  // One list of the detail panel: rows from the answer, or its empty or failure note. An answer
  // that arrives after another repository was opened is dropped.
  async function loadDetailList(name, route, listId, emptyText, failText, row) {
    let items;
    try {
      items = await getJson('/api/repos/' + seg(name) + '/' + route, 'array');
    } catch (e) {
      if (state.repo === name) fill(listId, note(failText, 'error'));
      return;
    }
    if (state.repo !== name) return;
    fill(listId, ...(items.length === 0 ? [note(emptyText)] : items.map(row)));
  }

  function loadCommits(name) {
    return loadDetailList(name, 'log', 'commit-list', 'No commits.', 'Failed to load commits.',
      (c) => el('div', { class: 'row' },
        el('span', { class: 'mono sha' }, c.short_sha),
        el('div', { class: 'row-main' },
          el('div', { class: 'row-title' }, c.message),
          el('div', { class: 'muted small' }, text(c.author) + ' \u00b7 ' + text(c.time)))));
  }

  function loadBranches(name) {
    return loadDetailList(name, 'branches', 'branch-list', 'No branches.', 'Failed to load branches.',
      (b) => el('div', { class: 'row' },
        el('span', { class: 'branch-name' }, b.name),
        el('span', { class: 'mono sha' }, b.sha),
        el('span', { class: 'muted row-main' }, b.message)));
  }

  async function loadAcl(name) {
    let acl;
    try {
      acl = await getJson('/api/repos/' + seg(name) + '/acl', 'object');
      if (!Array.isArray(acl.grants)) throw new Error('no grants');
    } catch (e) {
      if (state.repo !== name) return;
      fill('acl-view', note(e instanceof HttpError ? 'ACL not available for this repo.'
        : 'Failed to load access control.', 'error'));
      return;
    }
    if (state.repo !== name) return;
    const head = el('div', { class: 'acl-head' },
      el('div', {}, 'Owner: ', el('span', { class: 'mono', title: text(acl.owner) }, shortId(acl.owner, 16))),
      el('div', {}, 'ACL version: ', el('span', { class: 'mono' }, acl.version)));
    if (acl.grants.length === 0) {
      fill('acl-view', head, note('No collaborators. Only the owner can push.'));
      return;
    }
    const rows = acl.grants.map((g) => el('tr', {},
      el('td', { class: 'mono', title: text(g.peer_id) }, shortId(g.peer_id, 16)),
      el('td', {}, badge(g.ref_pattern, 'blue')),
      el('td', {}, el('a', { class: 'danger-link', href: '#repos',
        data: { action: 'revoke-access', arg: g.peer_id } }, 'revoke'))));
    fill('acl-view', head, el('table', { class: 'grants' },
      el('thead', {}, el('tr', {}, el('th', {}, 'Peer'), el('th', {}, 'Refs'), el('th', {}, ''))),
      el('tbody', {}, ...rows)));
  }

  async function revokeAccess(peerId) {
    const name = state.repo;
    let ok = false;
    let reason = '';
    try {
      const response = await postJson('/api/repos/' + seg(name) + '/acl', { action: 'revoke', peer_id: text(peerId) });
      ok = response.ok;
      if (!ok) reason = await reasonOf(response);
    } catch (e) {
      ok = false;
    }
    if (!ok) { toast('Failed to revoke access' + (reason ? ': ' + reason : '')); return; }
    toast('Access revoked');
    loadAcl(name);
  }

  // ---- Proposals --------------------------------------------------------------------------

  async function loadProposals() {
    let repos;
    try {
      repos = await getJson('/api/repos', 'array');
    } catch (e) {
      return;
    }
    const mrs = [];
    const patches = [];
    // One repository after another; a repository whose list fails is left out.
    for (const repo of repos) {
      const name = text(repo.name);
      try {
        for (const mr of await getJson('/api/repos/' + seg(name) + '/merge-requests', 'array')) mrs.push([name, mr]);
      } catch (e) { /* skipped */ }
      try {
        for (const p of await getJson('/api/repos/' + seg(name) + '/patches', 'array')) patches.push([name, p]);
      } catch (e) { /* skipped */ }
    }
    fill('mr-list', ...(mrs.length === 0 ? [note('No merge requests.')] : mrs.map(([name, mr]) =>
      el('div', { class: 'card proposal' },
        el('div', { class: 'row-title' }, mr.title, ' ', badge('MR', 'purple')),
        el('div', { class: 'mono small' }, text(mr.source_branch) + ' \u2192 ' + text(mr.target_branch)),
        el('div', { class: 'muted small' },
          'by ', el('span', { class: 'mono', title: text(mr.author) }, shortId(mr.author, 8)),
          ' in ', el('span', { class: 'repo-ref' }, name))))));
    fill('patch-list', ...(patches.length === 0 ? [note('No patches.')] : patches.map(([name, p]) =>
      el('div', { class: 'card proposal' },
        el('div', { class: 'row-title' }, p.title, ' ', badge('Patch', 'blue')),
        el('div', { class: 'small' }, text(p.patch_count) + ' patch(es) for ' + text(p.target_branch)),
        el('div', { class: 'muted small' },
          'by ', el('span', { class: 'mono', title: text(p.author) }, shortId(p.author, 8)),
          ' in ', el('span', { class: 'repo-ref' }, name))))));
  }

  // ---- Network ----------------------------------------------------------------------------

  async function loadNetwork() {
    const status = getJson('/api/status', 'object').then((s) => {
      $('net-hosted').textContent = text(s.repos_hosted);
      $('net-seeding').textContent = text(s.repos_seeding);
      $('net-p2p-port').textContent = text(s.p2p_port);
    }, () => {});
    const peers = getJson('/api/peers', 'object').then((p) => {
      $('net-connected').textContent = text(p.connected);
    }, () => {});
    await Promise.all([status, peers]);
  }

  // ---- Compute ----------------------------------------------------------------------------

  const ACTIVE_JOB = ['pending', 'blocked', 'matched', 'verifying', 'running'];
  const LOG_KEEP = 65536;

  function lower(value) {
    return text(value).toLowerCase();
  }

  function orQ(value) {
    return value === null || value === undefined || value === '' ? '?' : value;
  }

  // A GET whose route may be missing from this build: the page fallback then answers with the
  // page itself, which is not JSON. Resolves to null in that case so the view can say so once,
  // instead of reporting a failure on every refresh.
  async function getOptionalJson(path, expect) {
    const response = await fetch(path, { credentials: 'same-origin' });
    const type = response.headers.get('content-type') || '';
    if (response.status === 404 || (response.ok && !type.startsWith('application/json'))) return null;
    if (!response.ok) throw new HttpError(response.status);
    const body = await response.json();
    if (expect === 'array' && !Array.isArray(body)) throw new Error('expected an array');
    return body;
  }

  function jobBadgeColour(status) {
    const s = lower(status);
    if (s === 'pending') return 'orange';
    if (s === 'completed') return 'green';
    return 'blue';
  }

  function button(label, kind, action, arg, arg2) {
    return el('button', { type: 'button', class: 'btn btn-' + kind, data: { action, arg, arg2 } }, label);
  }

  function logBlock(label, value) {
    const all = text(value);
    if (all === '') return null;
    let cut = all.length > LOG_KEEP ? all.length - LOG_KEEP : 0;
    // A kept tail starts at a whole line: the part of a line before it is left out too.
    if (cut && all[cut - 1] !== '\n') {
      const nl = all.indexOf('\n', cut);
      cut = nl === -1 ? cut : nl + 1;
    }
    const shown = cut ? all.slice(cut) : all;
    return el('div', { class: 'log-block' },
      el('div', { class: 'field-label' }, label,
        cut ? ' (showing last 64 KB, ' + cut + ' chars omitted)' : ''),
      el('pre', { class: 'log mono' }, shown));
  }

  function logBox(jobId) {
    const loaded = state.logs.get(jobId);
    if (!loaded) return el('div', { class: 'log-box' }, note('Loading...'));
    const r = loaded.result || {};
    return el('div', { class: 'log-box' },
      el('div', { class: 'muted small log-head' },
        'Exit code: ' + text(orQ(r.exit_code)) + ' \u00b7 Worker: ' + text(orQ(r.worker_id)) +
        ' \u00b7 Time: ' + text(orQ(r.execution_time_ms)) + ' ms'),
      logBlock('stdout', r.stdout_tail),
      logBlock('stderr', r.stderr_tail));
  }

  function jobName(job) {
    if (!job) return '';
    if (text(job.name) !== '') return text(job.name);
    return job.job_config && typeof job.job_config === 'object' ? text(job.job_config.name) : '';
  }

  function jobEntry(job) {
    const status = lower(job.status);
    const id = text(job.id);
    const awaiting = job.env_approval_pending === true && status === 'pending';
    const environment = text(orQ(job.environment));
    const buttons = [];
    if (awaiting) {
      buttons.push(button('Approve for ' + environment, 'accent', 'approve-job', id));
      buttons.push(button('Reject', 'danger', 'reject-job', id));
    }
    if (ACTIVE_JOB.includes(status)) buttons.push(button('Cancel job', 'danger', 'cancel-job', id));
    if (status === 'completed' || status === 'failed') buttons.push(button('View logs', 'ghost', 'view-job-logs', id));
    return el('div', { class: 'card job', data: { job: id } },
      el('div', { class: 'job-head' },
        el('span', { class: 'row-title' },
          jobName(job) !== '' ? el('span', { class: 'job-name' }, jobName(job) + ' \u00b7 ') : null,
          text(job.repo_name) + ' @ ',
          el('span', { class: 'mono sha' }, text(job.commit_sha).slice(0, 8))),
        badge(text(job.status), jobBadgeColour(job.status)),
        awaiting ? badge('awaiting approval', 'orange') : null,
        awaiting ? el('span', { class: 'muted small job-env' }, environment) : null),
      el('div', { class: 'muted small' },
        el('span', { class: 'mono', title: id }, shortId(id, 8)),
        ' \u00b7 Max: ' + text(job.max_payment_sats) + ' ' + amountUnit(job, job.preferred_chain) + ' \u00b7 ' + formatTime(job.created_at)),
      status === 'failed' && text(job.error) !== '' ? note('Error: ' + text(job.error), 'error job-error') : null,
      buttons.length ? el('div', { class: 'job-actions' }, ...buttons) : null,
      state.openLogs.has(id) ? logBox(id) : null);
  }

  async function loadJobs() {
    let jobs;
    try {
      jobs = await getJson('/api/compute/jobs', 'array');
    } catch (e) {
      fill('job-list', loadFailed(e, 'Failed to load jobs.'));
      return;
    }
    $('job-count').textContent = String(jobs.length);
    // Newest first.
    const when = (j) => { const t = Date.parse(text(j.created_at)); return Number.isNaN(t) ? 0 : t; };
    jobs.sort((a, b) => when(b) - when(a));
    fill('job-list', ...(jobs.length === 0 ? [note('No jobs yet.')] : jobs.map(jobEntry)));
  }

  // A chain as the daemon writes it in records ("BitcoinLightning", {"EthereumL2": "Base"},
  // "Solana") shown by its name ("lightning", "eth-base", "solana"); a name stays as it is.
  function chainName(chain) {
    if (chain === 'BitcoinLightning') return 'lightning';
    if (chain === 'Solana') return 'solana';
    if (chain !== null && typeof chain === 'object' && !Array.isArray(chain)) {
      const net = chain.EthereumL2;
      return typeof net === 'string' ? 'eth-' + net.toLowerCase() : JSON.stringify(chain);
    }
    return text(chain);
  }

  // The unit the daemon names for a row's amounts, else its chain's own.
  function amountUnit(row, chain) {
    if (typeof row.unit === 'string' && row.unit !== '') return row.unit;
    const name = chainName(chain);
    if (name.startsWith('eth-')) return 'wei';
    if (name === 'solana') return 'lamports';
    return 'sats';
  }

  async function loadWorkers() {
    let offers;
    try {
      offers = await getOptionalJson('/api/compute/offers', 'array');
    } catch (e) {
      fill('worker-list', loadFailed(e, 'Failed to load workers.'));
      return;
    }
    if (offers === null) {
      $('worker-count').textContent = '-';
      fill('worker-list', note('Worker offers are not available on this daemon.'));
      return;
    }
    $('worker-count').textContent = String(offers.length);
    if (offers.length === 0) { fill('worker-list', note('No workers found.')); return; }
    const rows = offers.map((o) => el('tr', {},
      el('td', { class: 'mono', title: text(o.worker_id) }, shortId(o.worker_id, 12)),
      el('td', {}, text(o.cpu_cores) + ' cores'),
      el('td', {}, text(o.ram_mb) + ' MB'),
      el('td', {}, o.has_gpu ? badge('Yes', 'green') : badge('No', 'orange')),
      el('td', {}, text(o.hourly_rate_sats) + ' sats/hr'),
      el('td', {}, text(o.current_load) + '/' + text(o.max_concurrent_jobs)),
      el('td', {}, Math.round(Number(o.reputation) * 100) + '%'),
      el('td', {}, ...(Array.isArray(o.accepted_chains) ? o.accepted_chains : []).map((c) => badge(chainName(c), 'purple')))));
    fill('worker-list', table(['Worker', 'CPU', 'RAM', 'GPU', 'Rate', 'Load', 'Reputation', 'Chains'], rows, 'workers'));
  }

  function table(heads, rows, kind) {
    return el('table', { class: 'grants ' + (kind || '') },
      el('thead', {}, el('tr', {}, ...heads.map((h) => el('th', {}, h)))),
      el('tbody', {}, ...rows));
  }

  async function loadPayments() {
    let channels;
    try {
      channels = await getJson('/api/compute/payments', 'array');
    } catch (e) {
      fill('payment-list', loadFailed(e, 'Failed to load payment channels.'));
      return;
    }
    $('channel-count').textContent = String(channels.length);
    if (channels.length === 0) { fill('payment-list', note('No payment channels.')); return; }
    const rows = channels.map((c) => {
      const status = text(c.status);
      const colour = status === 'Released' ? 'green' : status === 'Disputed' ? 'orange' : 'blue';
      const unit = amountUnit(c, c.chain);
      return el('tr', {},
        el('td', { class: 'mono', title: text(c.id) }, shortId(c.id, 8)),
        el('td', { class: 'mono', title: text(c.job_id) }, shortId(c.job_id, 8)),
        el('td', {}, badge(chainName(c.chain), 'purple')),
        el('td', {}, text(c.escrow_amount) + ' ' + unit),
        el('td', {}, text(c.released_amount) + ' ' + unit),
        el('td', {}, badge(status, colour)));
    });
    fill('payment-list', table(['Channel', 'Job', 'Chain', 'Escrow', 'Released', 'Status'], rows, 'payments'));
  }

  // The repository choice is filled once; the job text then follows the chosen repository.
  async function fillRepoChoice() {
    const choice = $('job-repo');
    if (choice.options.length > 0) return;
    let repos;
    try {
      repos = await getJson('/api/repos', 'array');
    } catch (e) {
      return;
    }
    if (choice.options.length > 0) return;
    for (const repo of repos) choice.append(el('option', { value: text(repo.name) }, text(repo.name)));
    if (repos.length > 0) prefillJob();
  }

  async function prefillJob() {
    const name = $('job-repo').value;
    const area = $('job-yaml');
    const none = 'No .marrowfen-ci.yml in this repo \u2014 paste job config here';
    if (!name) return;
    let yaml = '';
    try {
      const answer = await getJson('/api/repos/' + seg(name) + '/ci-config', 'object');
      yaml = typeof answer.yaml === 'string' ? answer.yaml : '';
    } catch (e) {
      yaml = '';
    }
    // A later choice wins over an answer that arrives late.
    if ($('job-repo').value !== name) return;
    area.value = yaml;
    area.placeholder = yaml === '' ? none : '';
  }

  async function submitJob() {
    const result = $('submit-result');
    const repo = $('job-repo').value;
    if (!repo) {
      fill(result, el('p', { class: 'note error' }, 'No repository to run on. Add one first with ',
        el('code', {}, 'marrowfen add <path>')));
      return;
    }
    const sats = parseInt($('job-max-sats').value, 10);
    const body = {
      repo_name: repo,
      commit_sha: $('job-commit').value.trim() || 'HEAD',
      job_config_yaml: $('job-yaml').value,
      max_payment_sats: Number.isNaN(sats) ? 0 : sats,
      preferred_chain: $('job-chain').value,
    };
    let response;
    try {
      response = await postJson('/api/compute/jobs', body);
    } catch (e) {
      fill(result, note('Submit failed: could not reach daemon.', 'error'));
      return;
    }
    if (!response.ok) {
      fill(result, note('Submit failed: ' + httpFailure(response.status, await reasonOf(response)), 'error'));
      return;
    }
    let answer = {};
    try { answer = await response.json(); } catch (e) { answer = {}; }
    fill(result, el('div', { class: 'submitted' },
      el('div', {}, 'Job submitted: ', el('span', { class: 'mono' }, text(answer.id))),
      el('div', {}, 'Status: ', text(answer.status) || 'Pending'),
      answer.warning ? el('div', { class: 'warning' }, 'Warning: ', text(answer.warning)) : null));
    toast('Job submitted');
    loadJobs();
  }

  async function jobAction(id, verb, okText, failText) {
    let ok = false;
    let reason = '';
    try {
      const response = await postJson('/api/compute/jobs/' + seg(id) + '/' + verb, undefined);
      ok = response.ok;
      if (!ok) reason = await reasonOf(response);
    } catch (e) {
      ok = false;
    }
    toast(ok ? okText : failText + (reason ? ': ' + reason : ''));
    if (ok) loadJobs();
  }

  async function toggleJobLogs(id) {
    const key = text(id);
    if (state.openLogs.has(key)) {
      state.openLogs.delete(key);
      loadJobs();
      return;
    }
    let view;
    try {
      view = await getJson('/api/compute/jobs/' + seg(key), 'object');
    } catch (e) {
      toast('Failed to load logs');
      return;
    }
    state.logs.set(key, view);
    state.openLogs.add(key);
    const entry = document.querySelector('#job-list .job[data-job="' + CSS.escape(key) + '"]');
    if (entry) {
      entry.querySelector('.log-box')?.remove();
      entry.append(logBox(key));
    }
  }

  function loadCompute() {
    fillRepoChoice();
    loadJobs();
    loadWorkers();
    loadPayments();
  }

  // ---- Workflows --------------------------------------------------------------------------

  // A run whose jobs passed but left steps out is not shown as a plain pass.
  function runBadge(summary, error, skipped) {
    const s = summary || {};
    const n = (k) => Number(s[k]) || 0;
    if (error || n('failed') > 0) return badge('failed', 'red');
    if (n('running') > 0) return badge('running', 'blue');
    if (n('pending') > 0 || n('blocked') > 0) return badge('pending', 'orange');
    // Stopped by a person or a concurrency group: not a failure of the work, nor a pass.
    if (n('cancelled') > 0) return badge('cancelled', 'orange');
    if (n('total') > 0 && n('completed') === n('total')) {
      return Number(skipped) > 0 ? badge('passed, ' + skippedText(skipped), 'orange') : badge('passed', 'green');
    }
    return badge('empty', 'blue');
  }

  function runJobColour(status) {
    const s = lower(status);
    if (s === 'completed') return 'green';
    if (s === 'failed' || s === 'disputed' || s === 'cancelled') return 'red';
    if (s === 'running' || s === 'matched' || s === 'verifying') return 'blue';
    return 'orange';
  }

  function skippedText(count) {
    const n = Number(count) || 0;
    return n + (n === 1 ? ' step skipped' : ' steps skipped');
  }

  function runSummaryLine(summary, skipped) {
    const s = summary || {};
    let line = text(Number(s.completed) || 0) + '/' + text(Number(s.total) || 0) + ' jobs passed';
    for (const k of ['failed', 'cancelled', 'running', 'pending', 'blocked']) {
      if (Number(s[k]) > 0) line += ' \u00b7 ' + s[k] + ' ' + k;
    }
    if (Number(skipped) > 0) line += ' \u00b7 ' + skippedText(skipped);
    return line;
  }

  // Each step a job left out, with its reason.
  function skippedList(job) {
    const rows = Array.isArray(job.skipped_steps) ? job.skipped_steps : [];
    if (rows.length === 0) return null;
    return el('div', { class: 'small run-skips' },
      el('div', { class: 'field-label' }, (text(job.name) || text(job.id)) + ': ' + skippedText(rows.length)),
      el('ul', {}, ...rows.map((r) => el('li', {},
        el('span', { class: 'mono' }, text(r.step)), ' \u2014 ', text(r.message)))));
  }

  function stepColour(status) {
    const s = lower(status);
    if (s === 'success') return 'green';
    if (s === 'failure') return 'red';
    if (s === 'pending') return 'blue';
    return 'orange';
  }

  function formatDuration(ms) {
    const n = Number(ms);
    if (ms === null || ms === undefined || !Number.isFinite(n)) return '';
    return n < 1000 ? n + ' ms' : (n / 1000).toFixed(1) + ' s';
  }

  // Each step of a job with its status, its time where known and its own part of the log.
  function stepList(job) {
    const steps = Array.isArray(job.steps) ? job.steps : [];
    const waiting = text(job.waiting_reason);
    if (steps.length === 0 && waiting === '') return null;
    return el('div', { class: 'card run-steps', data: { job: text(job.id) } },
      el('div', { class: 'field-label' }, text(job.name) || text(job.id)),
      waiting ? note('Waiting: ' + waiting, 'run-waiting') : null,
      ...steps.map((st) => {
        const log = text(st.log);
        const took = formatDuration(st.duration_ms);
        return el('div', { class: 'run-step' },
          el('div', { class: 'job-head' },
            el('span', { class: 'run-step-name' }, text(st.name)),
            badge(text(st.status), stepColour(st.status)),
            took ? el('span', { class: 'muted small run-step-time' }, took) : null),
          st.message ? el('div', { class: 'muted small run-step-why' }, text(st.message)) : null,
          log ? el('pre', { class: 'log mono run-step-log' }, log) : null);
      }));
  }

  function runCard(run) {
    return el('div', { class: 'card run' },
      el('div', { class: 'job-head' },
        el('a', { class: 'run-name', href: '#workflows', data: { action: 'view-run', arg: run.id } },
          text(run.workflow) + ' in ' + text(run.repo)),
        runBadge(run.summary, run.error, run.steps_skipped)),
      el('div', { class: 'muted small' },
        text(orQ(run.event)) + ' \u00b7 ' + text(orQ(run.branch)) + ' \u00b7 ',
        el('span', { class: 'mono' }, text(run.commit_sha).slice(0, 8))),
      el('div', { class: 'small run-summary' }, runSummaryLine(run.summary, run.steps_skipped),
        ' \u00b7 ', el('span', { class: 'muted' }, formatTime(run.created_at))),
      run.error ? note('Error: ' + text(run.error), 'error run-error') : null);
  }

  async function loadRuns() {
    state.runOpen = false;
    $('run-detail').classList.add('hidden');
    $('run-list').classList.remove('hidden');
    let runs;
    try {
      runs = await getJson('/api/workflows/runs', 'array');
    } catch (e) {
      fill('run-list', loadFailed(e, 'Failed to load workflow runs. Is the daemon running?'));
      return;
    }
    $('run-count').textContent = String(runs.length);
    fill('run-list', ...(runs.length === 0 ? [note('No workflow runs yet.')] : runs.map(runCard)));
  }

  async function viewRun(id) {
    let run;
    try {
      run = await getJson('/api/workflows/runs/' + seg(id), 'object');
    } catch (e) {
      toast('Failed to load run');
      return;
    }
    state.runOpen = true;
    const jobs = Array.isArray(run.jobs) ? run.jobs : [];
    const detail = $('run-detail');
    fill(detail,
      el('a', { class: 'back', href: '#workflows', data: { action: 'load-runs' } }, '\u2190 Back to runs'),
      el('div', { class: 'card' },
        el('div', { class: 'job-head' }, el('h3', { class: 'run-title' }, text(run.workflow)),
          runBadge(run.summary, run.error, run.steps_skipped)),
        el('div', { class: 'muted' }, text(run.repo) + ' \u00b7 ' + text(run.file)),
        el('div', { class: 'muted small' },
          text(orQ(run.event)) + ' \u00b7 ' + text(orQ(run.branch)) + ' \u00b7 ',
          el('span', { class: 'mono' }, text(run.commit_sha)))),
      run.error ? note('Error in ' + text(run.file) + ': ' + text(run.error), 'error run-error') : null,
      ...(Array.isArray(run.warnings) ? run.warnings : []).map((w) =>
        note('Warning in ' + text(w.file) + ': ' + text(w.warning), 'run-warning')),
      jobs.length === 0 ? note('No jobs in this run.') : table(['Job', 'Id', 'Status', 'Skipped steps'], jobs.map((j) => el('tr', {},
        el('td', {}, text(j.name) || text(j.id)),
        el('td', { class: 'mono', title: text(j.id) }, shortId(j.id, 12)),
        el('td', {}, badge(text(j.status), runJobColour(j.status))),
        el('td', { class: 'run-job-skipped' }, text(Number(j.steps_skipped) || 0)))), 'run-jobs'),
      ...jobs.map(skippedList),
      ...jobs.map(stepList),
      ...jobs.map((j) => el('div', { class: 'card run-job-log', data: { job: text(j.id) } },
        el('div', { class: 'field-label' }, text(j.name) || text(j.id)), note('Loading logs...'))));
    $('run-list').classList.add('hidden');
    detail.classList.remove('hidden');
    for (const j of jobs) loadRunJobLog(text(j.id));
  }

  // A job's logs inside a run's detail, as the Compute view shows them.
  async function loadRunJobLog(id) {
    const box = document.querySelector('#run-detail .run-job-log[data-job="' + CSS.escape(id) + '"]');
    if (!box) return;
    let view;
    try {
      view = await getJson('/api/compute/jobs/' + seg(id), 'object');
    } catch (e) {
      box.lastChild.replaceWith(loadFailed(e, 'Failed to load logs.'));
      return;
    }
    const r = view.result;
    if (!r) { box.lastChild.replaceWith(note('No logs yet: the job is ' + lower(view.status) + '.')); return; }
    state.logs.set(id, view);
    box.lastChild.replaceWith(logBox(id));
  }

  function refreshRuns() {
    if (!state.runOpen) loadRuns();
  }

  // ---- Blobs ------------------------------------------------------------------------------

  function figure(value) {
    return value === null || value === undefined ? '?' : text(value);
  }

  async function loadBlobs() {
    let blobs;
    try {
      blobs = await getJson('/api/blobs', 'array');
    } catch (e) {
      fill('blob-list', loadFailed(e, 'Failed to load blobs. Is the daemon running?'));
      return;
    }
    $('blob-count').textContent = String(blobs.length);
    $('blob-total-size').textContent = formatSize(blobs.reduce((sum, b) => sum + (Number(b.size) || 0), 0));
    if (blobs.length === 0) { fill('blob-list', note('No blobs stored.')); return; }
    const rows = blobs.map((b) => el('tr', {},
      el('td', { class: 'mono copyable', title: text(b.blob_id), data: { action: 'copy-text', arg: b.blob_id } },
        shortId(b.blob_id, 16)),
      el('td', {}, b.size === null || b.size === undefined ? '?' : formatSize(b.size)),
      el('td', {}, figure(b.piece_count)),
      el('td', {}, b.piece_size === null || b.piece_size === undefined ? '?' : formatSize(b.piece_size)),
      el('td', {}, badge(text(b.seeders ?? 0), 'green')),
      el('td', {}, badge(text(b.leechers ?? 0), 'orange')),
      el('td', {}, el('a', { class: 'danger-link', href: '#blobs', data: { action: 'remove-blob', arg: b.blob_id } },
        'remove'))));
    fill('blob-list', table(['Blob', 'Size', 'Pieces', 'Piece size', 'Seeders', 'Leechers', ''], rows, 'blobs'));
  }

  async function removeBlob(id) {
    let ok = false;
    try {
      const response = await fetch('/api/blobs/' + text(id), { method: 'DELETE', credentials: 'same-origin' });
      ok = response.ok;
    } catch (e) {
      ok = false;
    }
    if (!ok) { toast('Failed to remove blob'); return; }
    toast('Blob removed');
    loadBlobs();
  }

  function metadataBadges(metadata) {
    if (!metadata || typeof metadata !== 'object' || Array.isArray(metadata)) return [];
    return Object.entries(metadata).map(([k, v]) =>
      badge(text(k) + ': ' + (typeof v === 'object' && v !== null ? JSON.stringify(v) : text(v)), 'purple'));
  }

  function formatDate(value) {
    const date = new Date(typeof value === 'number' && value < 1e12 ? value * 1000 : value);
    return Number.isNaN(date.getTime()) ? text(value) : date.toLocaleDateString();
  }

  async function loadCollections() {
    let items;
    try {
      items = await getJson('/api/collections', 'array');
    } catch (e) {
      fill('collection-list', loadFailed(e, 'Failed to load collections.'));
      return;
    }
    $('collection-count').textContent = String(items.length);
    if (items.length === 0) { fill('collection-list', note('No collections.')); return; }
    fill('collection-list', ...items.map((c) => el('div', { class: 'card collection' },
      el('div', { class: 'job-head' },
        el('a', { class: 'collection-name', href: '#blobs', data: { action: 'view-collection', arg: c.id } }, text(c.name)),
        badge(text(c.file_count) + ' file(s)', 'blue'),
        badge(formatSize(c.total_size), 'blue')),
      text(c.description) !== '' ? el('p', { class: 'repo-desc' }, text(c.description)) : null,
      el('div', { class: 'muted small' },
        'Owner: ', el('span', { class: 'mono', title: text(c.owner) }, shortId(c.owner, 16)),
        ' \u00b7 Created: ' + formatDate(c.created_at)),
      el('div', { class: 'meta' }, ...metadataBadges(c.metadata)))));
  }

  async function viewCollection(id) {
    let c;
    try {
      c = await getJson('/api/collections/' + text(id), 'object');
    } catch (e) {
      toast('Failed to load collection');
      return;
    }
    const files = Array.isArray(c.files) ? c.files : [];
    fill('collection-list',
      el('a', { class: 'back', href: '#blobs', data: { action: 'load-collections' } }, '\u2190 Back to collections'),
      el('div', { class: 'card collection-detail' },
        el('div', { class: 'job-head' }, el('h3', { class: 'run-title' }, text(c.name)),
          c.verified === true ? badge('verified', 'green') : badge('unverified', 'red')),
        text(c.description) !== '' ? el('p', { class: 'repo-desc' }, text(c.description)) : null,
        el('div', { class: 'muted small' },
          'Owner: ', el('span', { class: 'mono', title: text(c.owner) }, shortId(c.owner, 16)),
          ' \u00b7 ' + formatSize(c.total_size) + ' \u00b7 ' + files.length + ' file(s)'),
        el('div', { class: 'meta' }, ...metadataBadges(c.metadata))),
      table(['Path', 'Blob', 'Size', 'Type'], files.map((f) => el('tr', {},
        el('td', { class: 'mono' }, text(f.path)),
        el('td', { class: 'mono copyable', title: text(f.blob_id), data: { action: 'copy-text', arg: f.blob_id } },
          shortId(f.blob_id, 16)),
        el('td', {}, formatSize(f.size)),
        el('td', {}, text(f.media_type) || '-'))), 'files'));
  }

  function transferColour(stateText) {
    const s = text(stateText);
    if (s === 'Complete') return 'green';
    if (s.includes('Failed') || s === 'Waiting') return 'orange';
    if (s === 'Verifying') return 'purple';
    return 'blue';
  }

  async function loadTransfers() {
    let items;
    try {
      items = await getJson('/api/transfers', 'array');
    } catch (e) {
      fill('transfer-list', loadFailed(e, 'Failed to load transfers.'));
      return;
    }
    if (items.length === 0) { fill('transfer-list', note('No active transfers.')); return; }
    fill('transfer-list', ...items.map((t) => {
      const progress = Math.min(Math.max(Number(t.progress) || 0, 0), 1);
      const bar = el('div', { class: 'progress-bar', data: { width: (progress * 100).toFixed(1) } });
      const total = Number(t.total_size) || 0;
      return el('div', { class: 'card transfer' },
        el('div', { class: 'job-head' },
          el('span', { class: 'mono', title: text(t.blob_id) }, text(t.blob_id).slice(0, 20)),
          badge(text(t.state), transferColour(t.state))),
        el('div', { class: 'progress' }, bar),
        el('div', { class: 'muted small transfer-figures' },
          formatSize(total * progress) + ' / ' + formatSize(total) + ' (' + (progress * 100).toFixed(1) + '%)' +
          ' \u00b7 ' + text(t.pieces_done) + ' / ' + text(t.piece_count) + ' pieces' +
          ' \u00b7 ' + (Array.isArray(t.active_peers) ? t.active_peers.length : 0) + ' peer(s)'),
        text(t.reason) !== '' ? el('p', { class: 'note transfer-reason' }, text(t.reason)) : null);
    }));
    applyWidths($('transfer-list'));
  }

  // Inline styles are refused by the page's policy; widths go through the style object.
  function applyWidths(root) {
    for (const node of root.querySelectorAll('[data-width]')) node.style.width = node.dataset.width + '%';
  }

  async function loadCaches() {
    let answer;
    try {
      answer = await getJson('/api/caches/list', 'object');
    } catch (e) {
      fill('cache-list', note(e instanceof HttpError ? 'Cache directory unavailable: HTTP ' + e.status
        : 'Failed to load caches. Is the daemon running?', 'error'));
      return;
    }
    const local = Array.isArray(answer.local) ? answer.local : [];
    const remote = Array.isArray(answer.remote) ? answer.remote : [];
    if (local.length === 0 && remote.length === 0) {
      fill('cache-list', el('div', { class: 'empty' },
        el('p', {}, 'No build caches yet.'),
        el('p', { class: 'muted' }, 'Workflow steps that use ', el('code', {}, 'marrowfen/cache'),
          ' store and restore them here.')));
      return;
    }
    const parts = [];
    if (local.length > 0) {
      parts.push(el('h3', {}, 'Stored on this daemon'), table(['Key', 'Size', 'Stored', ''], local.map((c) => el('tr', {},
        el('td', { class: 'mono' }, text(c.key)),
        el('td', {}, formatSize(c.size)),
        el('td', {}, formatTime(c.created_at)),
        el('td', {}, el('a', { class: 'danger-link', href: '#blobs', data: { action: 'remove-cache', arg: c.key } },
          'remove')))), 'caches-local'));
    }
    if (remote.length > 0) {
      parts.push(el('h3', {}, 'Advertised by peers'), table(['Key', 'Seeders', 'Size', 'Updated'], remote.map((c) => el('tr', {},
        el('td', { class: 'mono' }, text(c.key)),
        el('td', {}, text(c.seeders)),
        el('td', {}, formatSize(c.size)),
        el('td', {}, formatTime(c.updated_at)))), 'caches-remote'));
    }
    fill('cache-list', ...parts);
  }

  async function removeCache(key) {
    let answer = null;
    try {
      const response = await fetch('/api/caches/' + seg(key), { method: 'DELETE', credentials: 'same-origin' });
      if (response.ok) answer = await response.json();
    } catch (e) {
      answer = null;
    }
    if (!answer) { toast('Remove failed'); return; }
    toast('Cache removed, freed ' + formatSize(answer.bytes_freed));
    loadCaches();
  }

  function loadBlobsTab() {
    loadBlobs();
    loadCollections();
    loadTransfers();
    loadCaches();
  }

  // ---- Models -----------------------------------------------------------------------------

  function modelCard(m) {
    const id = text(m.manifest_id);
    let line = text(m.architecture) + ' \u00b7 ' + formatParams(m.parameter_count) + ' params';
    if (text(m.quantization) !== '') line += ' \u00b7 ' + text(m.quantization);
    if (text(m.format) !== '') line += ' \u00b7 ' + text(m.format);
    return el('div', { class: 'card model', data: { model: id } },
      el('div', { class: 'job-head' },
        el('span', { class: 'row-title model-name' }, text(m.name)),
        m.local ? badge('local', 'green') : badge('remote', 'blue'),
        el('span', { class: 'muted small' }, text(Number(m.seeders) || 0) + ' seeder(s)')),
      el('div', { class: 'muted small model-line' }, line),
      el('div', { class: 'muted small' }, 'Owner: ',
        el('span', { class: 'mono', title: text(m.owner) }, shortId(m.owner, 16))),
      el('div', { class: 'job-actions' },
        m.local ? null : button('Pull weights', 'accent', 'pull-model', id),
        button('Test inference', 'ghost', 'toggle-infer', id),
        button('Access', 'ghost', 'toggle-model-acl', id)),
      el('div', { class: 'infer-box hidden' }),
      el('div', { class: 'acl-box hidden' }));
  }

  async function loadModels() {
    const query = $('model-search').value.trim();
    let models;
    try {
      models = await getJson('/api/models/search' + (query ? '?text=' + encodeURIComponent(query) : ''), 'array');
    } catch (e) {
      fill('model-list', loadFailed(e, 'Failed to load models. Is the daemon running?'));
      return;
    }
    $('model-count').textContent = String(models.length);
    fill('model-list', ...(models.length === 0 ? [note('No models found.')] : models.map(modelCard)));
  }

  function modelBox(id, kind) {
    const card = document.querySelector('#model-list .model[data-model="' + CSS.escape(text(id)) + '"]');
    return card ? card.querySelector('.' + kind + '-box') : null;
  }

  async function pullModel(id) {
    let answer = null;
    let reason = '';
    try {
      const response = await postJson('/api/models/' + seg(id) + '/pull', undefined);
      if (response.ok) answer = await response.json().catch(() => ({}));
      else reason = await reasonOf(response);
    } catch (e) {
      answer = null;
    }
    if (!answer) { toast('Pull failed' + (reason ? ': ' + reason : '')); return; }
    toast(answer.status === 'complete' ? 'Weights already complete' : 'Pull started');
    loadModels();
  }

  // Opens a model card's box, or closes it when it was open: false when it is closed now.
  function toggleBox(box) {
    if (box.dataset.open === '1') {
      box.dataset.open = '';
      box.classList.add('hidden');
      box.replaceChildren();
      return false;
    }
    box.dataset.open = '1';
    box.classList.remove('hidden');
    return true;
  }

  function toggleInfer(id) {
    const box = modelBox(id, 'infer');
    if (!box || !toggleBox(box)) return;
    fill(box,
      el('div', { class: 'search-bar' },
        el('input', { type: 'text', class: 'input infer-prompt', placeholder: 'Say hello', 'aria-label': 'Prompt' }),
        button('Run', 'accent', 'run-infer', id)),
      el('div', { class: 'infer-result' }));
  }

  async function runInfer(id) {
    const box = modelBox(id, 'infer');
    if (!box) return;
    const prompt = box.querySelector('.infer-prompt').value.trim();
    if (prompt === '') { toast('Enter a prompt first'); return; }
    const out = box.querySelector('.infer-result');
    fill(out, note('Running inference...'));
    let response;
    try {
      response = await postJson('/api/models/' + seg(id) + '/infer', { prompt, max_tokens: 256 });
    } catch (e) {
      fill(out, note('Inference failed: could not reach daemon.', 'error'));
      return;
    }
    if (!response.ok) {
      fill(out, note('Inference failed: ' + httpFailure(response.status, await reasonOf(response)), 'error'));
      return;
    }
    let answer;
    try {
      answer = await response.json();
    } catch (e) {
      fill(out, note('Inference failed: could not reach daemon.', 'error'));
      return;
    }
    if (answer.status === 'fetching') { fill(out, note('Weights are still downloading; try again shortly.')); return; }
    fill(out,
      el('div', { class: 'muted small infer-head' }, 'Backend: ' + text(answer.backend) + ' \u00b7 ' +
        text(answer.elapsed_ms) + ' ms' + (answer.truncated === true ? ' \u00b7 truncated' : '')),
      el('pre', { class: 'log mono completion' }, text(answer.completion)));
  }

  async function loadModelAcl(id) {
    const box = modelBox(id, 'acl');
    if (!box) return;
    let acl;
    try {
      acl = await getJson('/api/models/' + seg(id) + '/acl', 'object');
    } catch (e) {
      if (box.dataset.open === '1') {
        fill(box, note(e instanceof HttpError ? 'ACL unavailable: ' + e.message : 'ACL unavailable: could not reach daemon.', 'error'));
      }
      return;
    }
    if (box.dataset.open !== '1') return;
    const grants = Array.isArray(acl.grants) ? acl.grants : [];
    const restricted = acl.restricted === true;
    fill(box,
      el('div', { class: 'acl-head' }, restricted
        ? el('div', {}, badge('restricted', 'orange'), ' Owner: ',
          el('span', { class: 'mono', title: text(acl.owner) }, shortId(acl.owner, 16)),
          ' \u00b7 version ' + text(acl.version))
        : el('div', {}, badge('open', 'green'), ' any peer may infer')),
      grants.length === 0 ? null : el('ul', { class: 'model-grants' }, ...grants.map((g) => el('li', {},
        el('span', { class: 'mono', title: text(g) }, shortId(g, 24)), ' ',
        el('a', { class: 'danger-link', href: '#models', data: { action: 'model-acl-revoke', arg: id, arg2: g } },
          'revoke')))),
      el('div', { class: 'search-bar' },
        el('input', { type: 'text', class: 'input mono grant-peer', placeholder: 'peer id hex', 'aria-label': 'Grant peer ID' }),
        button('Grant', 'accent', 'model-acl-grant', id)),
      el('div', { class: 'job-actions' }, restricted
        ? button('Open to all', 'ghost', 'model-acl-act', id, 'open')
        : button('Restrict to owner', 'ghost', 'model-acl-act', id, 'restrict')));
  }

  function toggleModelAcl(id) {
    const box = modelBox(id, 'acl');
    if (!box || !toggleBox(box)) return;
    fill(box, note('Loading...'));
    loadModelAcl(id);
  }

  async function changeModelAcl(id, body) {
    let status = 0;
    let reason = '';
    try {
      const response = await postJson('/api/models/' + seg(id) + '/acl', body);
      status = response.status;
      if (!response.ok) reason = await reasonOf(response);
    } catch (e) {
      status = 0;
    }
    if (status >= 200 && status < 300) {
      toast('Access updated');
      loadModelAcl(id);
    } else {
      toast((status === 403 ? 'Only the owner can change access' : 'Access update failed') + (reason ? ': ' + reason : ''));
    }
  }

  function grantModelAccess(id) {
    const box = modelBox(id, 'acl');
    const peer = box ? box.querySelector('.grant-peer').value.trim() : '';
    if (peer === '') { toast('Enter a peer ID first'); return; }
    changeModelAcl(id, { action: 'grant', peer_id: peer });
  }

  // ---- Actions and start ------------------------------------------------------------------

  const actions = {
    'show-tab': (name) => showTab(name),
    'show-repo-sub': (name) => showSub('repo', name),
    'show-compute-sub': (name) => showSub('compute', name),
    'show-proposal-sub': (name) => showSub('proposal', name),
    'show-blob-sub': (name) => showSub('blob', name),
    'copy-peer-id': () => copyPeerId(),
    'open-repo': (name) => openRepo(name),
    'copy-text': (value) => copy(text(value), 'Copied to clipboard'),
    'revoke-access': (peerId) => revokeAccess(peerId),
    'remove-blob': (id) => removeBlob(id),
    'remove-cache': (key) => removeCache(key),
    'view-collection': (id) => viewCollection(id),
    'load-collections': () => loadCollections(),
    'submit-job': () => submitJob(),
    'cancel-job': (id) => jobAction(id, 'cancel', 'Job cancelled', 'Cancel failed'),
    'approve-job': (id) => jobAction(id, 'approve', 'Job approved for its environment', 'Approve failed'),
    'reject-job': (id) => jobAction(id, 'reject', 'Job rejected', 'Reject failed'),
    'view-job-logs': (id) => toggleJobLogs(id),
    'load-models': () => loadModels(),
    'pull-model': (id) => pullModel(id),
    'toggle-infer': (id) => toggleInfer(id),
    'run-infer': (id) => runInfer(id),
    'toggle-model-acl': (id) => toggleModelAcl(id),
    'model-acl-act': (id, action) => changeModelAcl(id, { action: text(action) }),
    'model-acl-grant': (id) => grantModelAccess(id),
    'model-acl-revoke': (id, peer) => changeModelAcl(id, { action: 'revoke', peer_id: text(peer) }),
    'view-run': (id) => viewRun(id),
    'load-runs': () => loadRuns(),
  };

  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    if (!target) return;
    const action = actions[target.dataset.action];
    if (!action) return;
    // Tab links keep their fragment; every other action stays on the page as it is.
    if (target.dataset.action !== 'show-tab') event.preventDefault();
    action(target.dataset.arg, target.dataset.arg2);
  });

  // A link to a view ("/#blobs") opens that view.
  function showLinkedTab() {
    const name = decodeURIComponent(location.hash.slice(1));
    if (name !== '' && $('panel-' + name) && document.querySelector('.tab[data-arg="' + CSS.escape(name) + '"]')) showTab(name);
  }

  function start() {
    showLinkedTab();
    window.addEventListener('hashchange', showLinkedTab);
    loadSession();
    loadIdentity();
    loadRepos();
    loadNetwork();
    loadProposals();
    loadCompute();
    loadBlobsTab();
    loadModels();
    loadRuns();
    setInterval(loadNetwork, 10000);
    setInterval(loadRepos, 30000);
    setInterval(loadCompute, 15000);
    setInterval(loadBlobsTab, 15000);
    setInterval(refreshRuns, 15000);
  }

  document.addEventListener('change', (event) => {
    if (event.target instanceof Element && event.target.id === 'job-repo') prefillJob();
  });
  // The form is sent by its button only; Enter in a field must not reload the page.
  document.addEventListener('submit', (event) => event.preventDefault());

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
