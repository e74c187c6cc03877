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

  function fill(target, ...nodes) {
    const node = typeof target === 'string' ? $(target) : target;
    node.replaceChildren(...nodes);
  }

  function note(message, kind) {
    return el('p', { class: kind ? 'note ' + kind : 'note' }, message);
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
    constructor(status) {
      super('HTTP ' + status);
      this.status = status;
    }
  }

  // GET a JSON answer. Throws HttpError for a status other than success, and a plain Error for
  // a network failure or an answer that is not JSON of the expected kind.
  async function getJson(path, expect) {
    const response = await fetch(path, { credentials: 'same-origin' });
    if (!response.ok) throw new HttpError(response.status);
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
    try {
      const response = await postJson('/api/repos/' + seg(name) + '/acl', { action: 'revoke', peer_id: text(peerId) });
      ok = response.ok;
    } catch (e) {
      ok = false;
    }
    if (!ok) { toast('Failed to revoke access'); return; }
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

  function start() {
    loadIdentity();
    loadRepos();
    loadNetwork();
    loadProposals();
    setInterval(loadNetwork, 10000);
    setInterval(loadRepos, 30000);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
