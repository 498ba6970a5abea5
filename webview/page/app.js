// Quillmere's web view: the messages newest first, live, with search. Plain JavaScript; every
// message text goes into the page through textContent, never as HTML.
'use strict';
(function () {
  const zh = (navigator.language || '').toLowerCase().startsWith('zh');
  const T = zh ? {
    search: '搜索消息', sender: '发送地址', allMethods: '全部方法', apply: '搜索', pause: '暂停',
    resume: '继续', older: '更早的消息', token: '令牌', open: '打开',
    needToken: '需要令牌：打开程序启动时给出的地址（含 #token=…），或在此输入令牌。',
    wrongToken: '令牌错误。', tooMany: '错误令牌过多，请一分钟后再试。',
    noHistory: '没有历史记录：', live: '实时', connecting: '连接中…', offline: '已断开，正在重连…',
    paused: '已暂停', count: (n) => n + ' 条消息', copy: '复制', copied: '已复制',
    waiting: (n) => '继续（' + n + ' 条新消息）', none: '没有消息。', failed: '读取失败：',
  } : {
    search: 'search messages', sender: 'sender address', allMethods: 'all methods', apply: 'Search',
    pause: 'Pause', resume: 'Resume', older: 'Older messages', token: 'token', open: 'Open',
    needToken: 'A token is needed: open the address the program printed at start (with #token=…), or enter the token here.',
    wrongToken: 'Wrong token.', tooMany: 'Too many wrong tokens: try again in a minute.',
    noHistory: 'No history: ', live: 'live', connecting: 'connecting…',
    offline: 'disconnected, reconnecting…', paused: 'paused',
    count: (n) => n + (n === 1 ? ' message' : ' messages'), copy: 'Copy', copied: 'Copied',
    waiting: (n) => 'Resume (' + n + ' new)', none: 'No messages.', failed: 'Cannot read: ',
  };
  const $ = (id) => document.getElementById(id);
  const MAX_ROWS = 2000;      // rows kept in the page; older ones are paged in again
  const MAX_WAITING = 5000;   // messages held while paused; beyond that the page reloads them

  document.documentElement.lang = zh ? 'zh-CN' : 'en';
  document.querySelectorAll('[data-text]').forEach((e) => { e.textContent = T[e.dataset.text]; });
  document.querySelectorAll('[data-placeholder]').forEach((e) => {
    e.placeholder = T[e.dataset.placeholder];
  });

  // The token: from the address's fragment once, then kept for this tab only.
  function takeToken() {
    const found = /(?:^#|&)token=([^&]*)/.exec(location.hash);
    if (found) {
      sessionStorage.setItem('quillmereToken', decodeURIComponent(found[1]));
      history.replaceState(null, '', location.pathname + location.search);
    }
    return sessionStorage.getItem('quillmereToken') || '';
  }
  let token = takeToken();

  let filter = { q: '', method: '', from: '' };
  let next = null;          // the cursor of the next older page
  let lastId = 0;           // the highest id seen: the live stream resumes after it
  let shown = new Set();    // ids in the page
  let count = 0;
  let paused = false;
  let waiting = [];
  let reloadOnResume = false;
  let generation = 0;       // bumped by every new listing; older answers are dropped
  let streaming = false;

  class HttpError extends Error {
    constructor(status, message) { super(message); this.status = status; }
  }

  async function api(path) {
    const response = await fetch(path, {
      headers: { Authorization: 'Bearer ' + token }, cache: 'no-store',
    });
    if (!response.ok) {
      let message = response.statusText;
      try { message = (await response.json()).error || message; } catch (e) { /* not JSON */ }
      throw new HttpError(response.status, message);
    }
    return response.json();
  }

  function query(extra) {
    const params = new URLSearchParams();
    if (filter.q) params.set('q', filter.q);
    if (filter.method) params.set('method', filter.method);
    if (filter.from) params.set('from', filter.from);
    for (const [k, v] of Object.entries(extra || {})) params.set(k, v);
    return params.toString();
  }

  function setStatus(kind, text) {
    const s = $('status');
    s.className = 'status ' + kind;
    s.textContent = text;
  }

  function showNotice(text) {
    const n = $('notice');
    n.hidden = !text;
    n.textContent = text || '';
  }

  function showLogin(text) {
    $('login').hidden = false;
    $('loginText').textContent = text;
    setStatus('down', '');
  }

  function showCount() {
    $('count').textContent = T.count(count);
  }

  function fail(error) {
    if (error.status === 401) return showLogin(token ? T.wrongToken + ' ' + T.needToken : T.needToken);
    if (error.status === 429) return showLogin(T.tooMany);
    if (error.status === 503) return showNotice(T.noHistory + error.message);
    showNotice(T.failed + error.message);
  }

  function copyText(text, button) {
    const done = () => {
      button.textContent = T.copied;
      setTimeout(() => { button.textContent = T.copy; }, 1200);
    };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(done, () => {});
      return;
    }
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    try { document.execCommand('copy'); done(); } catch (e) { /* nothing to copy with */ }
    area.remove();
  }

  function row(m) {
    const li = document.createElement('li');
    li.dataset.id = String(m.id);
    const meta = document.createElement('div');
    meta.className = 'meta';
    const add = (cls, text) => {
      const span = document.createElement('span');
      span.className = cls;
      span.textContent = text;
      meta.appendChild(span);
    };
    add('time', new Date(m.receivedMs).toLocaleString(zh ? 'zh-CN' : undefined));
    add('sender', m.sender);
    add('scheme', m.scheme);
    add('method method-' + (m.method === 'GET' ? 'GET' : 'POST'), m.method);
    if (m.truncated) add('size', m.size + ' B');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'copy';
    button.textContent = T.copy;
    button.addEventListener('click', () => copyText(m.text, button));
    meta.appendChild(button);
    const text = document.createElement('p');
    text.className = 'text';
    text.textContent = m.text;
    li.append(meta, text);
    return li;
  }

  function trim() {
    const list = $('messages');
    while (list.children.length > MAX_ROWS) {
      const last = list.lastElementChild;
      shown.delete(Number(last.dataset.id));
      last.remove();
    }
    if (list.children.length >= MAX_ROWS) {
      next = Number(list.lastElementChild.dataset.id);
      $('older').hidden = false;
    }
  }

  function appendOlder(messages) {
    const fragment = document.createDocumentFragment();
    for (const m of messages) {
      if (shown.has(m.id)) continue;
      shown.add(m.id);
      fragment.appendChild(row(m));
    }
    $('messages').appendChild(fragment);
  }

  function prependLive(messages) {
    const fragment = document.createDocumentFragment();
    for (let i = messages.length - 1; i >= 0; --i) {
      const m = messages[i];
      if (shown.has(m.id)) continue;
      shown.add(m.id);
      const li = row(m);
      li.classList.add('fresh');
      fragment.appendChild(li);
    }
    $('messages').prepend(fragment);
    trim();
  }

  function matches(m) {
    if (filter.method && m.method !== filter.method) return false;
    if (filter.from && m.sender !== filter.from) return false;
    if (filter.q && !m.text.toLowerCase().includes(filter.q.toLowerCase())) return false;
    return true;
  }

  async function load() {
    const mine = ++generation;
    showNotice('');
    try {
      const [page, total] = await Promise.all([
        api('/api/messages?' + query({ limit: 100 })),
        api('/api/count?' + query()),
      ]);
      if (mine !== generation) return;
      $('login').hidden = true;
      $('messages').replaceChildren();
      shown = new Set();
      appendOlder(page.messages);
      next = page.next;
      $('older').hidden = next === null;
      lastId = Math.max(lastId, page.lastId);
      count = total.count;
      showCount();
      if (!page.messages.length) showNotice(T.none);
      if (!streaming) stream();
    } catch (error) {
      if (mine === generation) fail(error);
    }
  }

  async function older() {
    if (next === null) return;
    const mine = generation;
    try {
      const page = await api('/api/messages?' + query({ before: next, limit: 100 }));
      if (mine !== generation) return;
      appendOlder(page.messages);
      next = page.next;
      $('older').hidden = next === null;
    } catch (error) {
      fail(error);
    }
  }

  function received(messages) {
    const fresh = messages.filter((m) => m.id > lastId);
    if (!fresh.length) return;
    lastId = fresh[fresh.length - 1].id;
    const wanted = fresh.filter(matches);
    if (!wanted.length) return;
    count += wanted.length;
    showCount();
    showNotice('');
    if (paused) {
      waiting.push(...wanted);
      if (waiting.length > MAX_WAITING) { waiting = []; reloadOnResume = true; }
      $('pause').textContent = T.waiting(reloadOnResume ? MAX_WAITING + '+' : waiting.length);
      return;
    }
    prependLive(wanted);
  }

  // The live stream: server-sent events read through fetch, so the token goes in a header.
  async function stream() {
    streaming = true;
    let delay = 500;
    for (;;) {
      setStatus('', T.connecting);
      try {
        const response = await fetch('/api/stream?since=' + lastId, {
          headers: { Authorization: 'Bearer ' + token }, cache: 'no-store',
        });
        if (response.status === 401 || response.status === 429) {
          fail(new HttpError(response.status, ''));
          streaming = false;
          return;
        }
        if (!response.ok) {
          let message = response.statusText;
          try { message = (await response.json()).error || message; } catch (e) { /* text */ }
          throw new HttpError(response.status, message);
        }
        setStatus('live', paused ? T.paused : T.live);
        delay = 500;
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += decoder.decode(value, { stream: true }).replace(/\r\n/g, '\n');
          const batch = [];
          let end;
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            const event = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            const data = event.split('\n').filter((l) => l.startsWith('data:'))
              .map((l) => l.slice(5).trimStart()).join('\n');
            if (data) batch.push(JSON.parse(data));
          }
          if (batch.length) received(batch);
        }
      } catch (error) {
        if (error.status === 503) showNotice(T.noHistory + error.message);
      }
      setStatus('down', T.offline);
      await new Promise((resolve) => setTimeout(resolve, delay));
      delay = Math.min(delay * 2, 10000);
    }
  }

  $('filters').addEventListener('submit', (event) => {
    event.preventDefault();
    filter = {
      q: $('search').value.trim(),
      method: $('method').value,
      from: $('sender').value.trim(),
    };
    waiting = [];
    reloadOnResume = false;
    load();
  });
  $('pause').addEventListener('click', () => {
    paused = !paused;
    if (paused) {
      $('pause').textContent = T.resume;
      if ($('status').classList.contains('live')) setStatus('live', T.paused);
      return;
    }
    $('pause').textContent = T.pause;
    if ($('status').classList.contains('live')) setStatus('live', T.live);
    const held = waiting;
    waiting = [];
    if (reloadOnResume) {
      reloadOnResume = false;
      load();
    } else {
      prependLive(held);
    }
  });
  $('older').addEventListener('click', older);
  $('loginForm').addEventListener('submit', (event) => {
    event.preventDefault();
    token = $('tokenInput').value.trim();
    sessionStorage.setItem('quillmereToken', token);
    $('tokenInput').value = '';
    load();
  });

  // An address with a new token opened in the same tab changes only the fragment.
  window.addEventListener('hashchange', () => {
    const before = token;
    token = takeToken();
    if (token && token !== before) load();
  });

  if (token) {
    load();
  } else {
    showLogin(T.needToken);
  }
})();
