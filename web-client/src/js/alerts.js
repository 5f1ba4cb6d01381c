// Replaces the browser's blocking message box with queued, non-blocking
// cards, and keeps the focus of the page's dialogs: each takes it as it
// opens, keeps Tab in, and gives it back to its opener as it closes.
(function () {
  'use strict';
  if (window.__dravikAlertInitialized) return;
  window.__dravikAlertInitialized = true;

  // The look of each kind of alert. The code that raises one names its kind:
  // the words of the message (a server's name among them) never decide it.
  const KINDS = {
    failure: { type: 'error', title: 'Action Failed', subtitle: 'Dravik Error Alert' },
    required: { type: 'info', title: 'Action Required', subtitle: 'Validation Notice' },
    success: { type: 'success', title: 'Action Completed', subtitle: 'Dravik Success' },
    info: { type: 'info', title: 'System Notice', subtitle: 'Dravik System Alert' },
  };
  const DEFAULT_BUTTON = 'Understood';
  const FOCUS_DELAY_MS = 30;
  const CLOSE_MS = 180;
  const TEXT_INPUT_TYPES = ['text', 'search', 'email', 'url', 'tel', 'password', 'number'];
  const ICONS = { error: '!', success: '\u2713', info: 'i' };
  const ACCENTS = { error: '244, 63, 94', success: '16, 185, 129', info: '71, 210, 201' };

  const STYLE_TEXT = `
.dravik-alert-backdrop{position:fixed;inset:0;z-index:2147483000;display:flex;align-items:center;justify-content:center;background:rgba(2,6,10,.8);backdrop-filter:blur(8px);animation:dravik-alert-fade .2s ease-out}
.dravik-alert-backdrop.closing{animation:dravik-alert-fade .18s ease-in reverse forwards}
.dravik-alert-card{position:relative;width:calc(100% - 2rem);max-width:440px;padding:1.5rem;border-radius:.875rem;color:#e2e8f0;background:radial-gradient(circle at top,#132030,#070b10 70%);border:1px solid rgba(var(--dravik-alert-accent),.55);box-shadow:0 0 32px rgba(var(--dravik-alert-accent),.25);animation:dravik-alert-pop .25s ease-out;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.dravik-alert-backdrop.closing .dravik-alert-card{animation:dravik-alert-pop .18s ease-in reverse forwards}
.dravik-alert-card::before{content:"";position:absolute;left:10%;right:10%;top:0;height:2px;background:linear-gradient(90deg,transparent,rgb(var(--dravik-alert-accent)),transparent)}
.dravik-alert-icon{width:2.5rem;height:2.5rem;border-radius:.75rem;display:flex;align-items:center;justify-content:center;font-weight:700;font-size:1.1rem;color:rgb(var(--dravik-alert-accent));background:rgba(var(--dravik-alert-accent),.12);border:1px solid rgba(var(--dravik-alert-accent),.4)}
.dravik-alert-subtitle{margin-top:.9rem;font-size:.68rem;letter-spacing:.12em;text-transform:uppercase;color:#94a3b8}
.dravik-alert-title{margin-top:.2rem;font-size:1.1rem;font-weight:700;color:#f8fafc}
.dravik-alert-message{margin-top:.6rem;font-size:.9rem;line-height:1.45;white-space:pre-wrap;word-break:break-word;color:#cbd5e1}
.dravik-alert-button{margin-top:1.25rem;width:100%;padding:.6rem;border:0;border-radius:.5rem;font-weight:700;cursor:pointer;color:#022623;background:linear-gradient(135deg,#5adfd5,#47d2c9,#20b2aa)}
@keyframes dravik-alert-fade{from{opacity:0}to{opacity:1}}
@keyframes dravik-alert-pop{from{opacity:0;transform:translateY(12px) scale(.94)}to{opacity:1;transform:none}}`;

  const queue = [];
  let current = null;  // the card on screen, until it is removed
  let styled = false;
  // Where the user's last key or press went, unless spent on a card.
  let lastTarget = null;
  // A key whose press a card took: spent, its repeats included, until it is
  // released (its next press is no repeat).
  let spentKey = null;
  // The control last focused outside the cards: where the focus was when
  // it fell to the page (its control disabled or gone) before a card came.
  let lastFocused = null;
  // Each of the page's dialogs ([data-dialog]) by the control that had the
  // focus when it opened: where the focus goes once the dialog is gone.
  const openers = new WeakMap();

  function inCard(target) {
    return target instanceof Element && !!target.closest('.dravik-alert-backdrop');
  }

  function spend(event) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }

  // On the window, ahead of every other key handler of the page. While a
  // card is up, Enter and Escape close it and do nothing else: no dialog
  // closes and no form is sent, wherever the focus is. Each press closes
  // the card on screen; one that comes while it is closing is spent on
  // nothing, and the next card waits for a press of its own. Tab keeps to
  // the card. Every other key goes where the focus is, to a field being
  // typed in above all; Tab keeps to the dialog on top.
  window.addEventListener('keydown', (event) => {
    if (event.key === spentKey) {
      if (event.repeat) {
        spend(event);
        return;
      }
      spentKey = null;
    }
    if (current && !event.isComposing) {
      if (event.key === 'Tab' && !current.dismissed) {
        event.preventDefault();
        current.button.focus();
        return;
      }
      if (event.key === 'Enter' || event.key === 'Escape') {
        spend(event);
        spentKey = event.key;
        // A key held since before the card came closes nothing.
        if (!event.repeat) current.dismiss();
        return;
      }
    }
    if (event.key === 'Tab' && !event.isComposing) keepTabIn(topDialog(), event);
    lastTarget = event.target;
  }, true);
  document.addEventListener('pointerdown', (event) => {
    if (!inCard(event.target)) lastTarget = event.target;
  }, true);
  document.addEventListener('focusin', (event) => {
    if (event.target instanceof Element && !inCard(event.target)) lastFocused = event.target;
  }, true);

  // Whether the user is typing in `element`: their last key or press went
  // there, an Enter that sent its form included (Enter and Escape close a
  // card wherever the focus is). What they type goes there, not to a card
  // that comes meanwhile. A field the page focused itself, after the user's
  // last key or press went elsewhere, is not being typed in.
  function typingIn(element) {
    if (!element || element !== lastTarget) return false;
    if (element.isContentEditable || element.tagName === 'TEXTAREA') return true;
    return element.tagName === 'INPUT' && TEXT_INPUT_TYPES.includes(element.type);
  }

  const CONTROLS = 'input:not([type="hidden"]), select, textarea, button, a[href], [tabindex]:not([tabindex="-1"])';
  const FIELDS = ['INPUT', 'SELECT', 'TEXTAREA'];

  function canFocus(element) {
    return !!element && element.isConnected && element !== document.body && !element.disabled &&
      !element.closest('.dravik-alert-backdrop') && typeof element.focus === 'function' && element.getClientRects().length > 0;
  }

  // Where the focus is outside the cards, or was before it fell to the page.
  function focusedControl() {
    const active = document.activeElement;
    return active && active !== document.body && !inCard(active) ? active : lastFocused;
  }

  function controlsIn(scope) {
    return [...scope.querySelectorAll(CONTROLS)].filter(canFocus);
  }

  // Gives the focus back to `target`; where it is disabled or gone, to the
  // nearest control of its form or screen (the one before it, else the
  // first): never to the page itself.
  function focusBack(target, scopes) {
    if (canFocus(target)) {
      target.focus();
      if (document.activeElement === target) return;
    }
    // Its dialog closed meanwhile: back to the control that opened it.
    const closed = scopes.find((scope) => !scope.isConnected && openers.has(scope));
    if (closed) {
      const opener = openers.get(closed);
      focusBack(opener, scopesOf(opener));
      return;
    }
    for (const scope of [...scopes, document.documentElement]) {
      if (!scope.isConnected || scope === document.body) continue;
      const controls = controlsIn(scope);
      if (!controls.length) continue;
      const before = target && target.isConnected
        ? controls.filter((control) => control.compareDocumentPosition(target) & Node.DOCUMENT_POSITION_FOLLOWING)
        : [];
      (before.length ? before[before.length - 1] : controls[0]).focus();
      return;
    }
  }

  // The elements holding `element`, innermost first, kept while a card is
  // up: the form or screen it leaves behind if it goes.
  function scopesOf(element) {
    const scopes = [];
    for (let node = element && element.parentElement; node && node !== document.body; node = node.parentElement) {
      scopes.push(node);
    }
    return scopes;
  }

  // The dialog on top: the page's dialogs are its top-level elements, a
  // later one over an earlier one.
  function topDialog() {
    const open = document.querySelectorAll('[data-dialog]');
    return open.length ? open[open.length - 1] : null;
  }

  // Tab and Shift+Tab go round the controls of the dialog on top, never to
  // the page behind it.
  function keepTabIn(dialog, event) {
    if (!dialog) return;
    const controls = controlsIn(dialog);
    const at = controls.indexOf(document.activeElement);
    const last = controls.length - 1;
    let next = null;
    if (at < 0) next = event.shiftKey ? controls[last] : controls[0];
    else if (event.shiftKey && at === 0) next = controls[last];
    else if (!event.shiftKey && at === last) next = controls[0];
    if (next || !controls.length) event.preventDefault();
    if (next) next.focus();
  }

  // A dialog takes the focus as it opens, on its first field, else its
  // first control, and gives it back to the control that opened it once it
  // closes with the focus in it.
  function dialogOpened(dialog) {
    openers.set(dialog, focusedControl());
    const controls = controlsIn(dialog);
    const first = controls.find((control) => FIELDS.includes(control.tagName)) || controls[0];
    if (first) first.focus();
  }

  function dialogClosed(dialog) {
    const active = document.activeElement;
    const opener = openers.get(dialog);
    if (opener && (!active || active === document.body)) focusBack(opener, scopesOf(opener));
  }

  // The page's dialogs come and go as its top-level elements.
  new MutationObserver((changes) => {
    const dialogs = (nodes) => [...nodes].filter((node) => node instanceof Element && node.hasAttribute('data-dialog'));
    for (const change of changes) {
      dialogs(change.removedNodes).forEach(dialogClosed);
      dialogs(change.addedNodes).filter((node) => node.isConnected).forEach(dialogOpened);
    }
  }).observe(document.getElementById('app') || document.body, { childList: true });

  function addStyles() {
    if (styled) return;
    styled = true;
    const style = document.createElement('style');
    style.textContent = STYLE_TEXT;
    document.head.appendChild(style);
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function showNext() {
    if (current || !queue.length) return;
    addStyles();
    const { message, look, resolve } = queue.shift();
    const backdrop = element('div', 'dravik-alert-backdrop');
    const card = element('div', 'dravik-alert-card');
    card.setAttribute('role', 'dialog');
    card.setAttribute('aria-modal', 'true');
    card.style.setProperty('--dravik-alert-accent', ACCENTS[look.type] || ACCENTS.info);
    const button = element('button', 'dravik-alert-button', look.buttonText);
    button.type = 'button';
    card.append(element('div', 'dravik-alert-icon', ICONS[look.type] || ICONS.info), element('div', 'dravik-alert-subtitle', look.subtitle),
      element('div', 'dravik-alert-title', look.title), element('div', 'dravik-alert-message', message), button);
    backdrop.appendChild(card);

    // However it closes, the focus goes back where it was.
    let returnTo = focusedControl();
    let scopes = scopesOf(returnTo);
    const shown = { button, dismissed: false, dismiss };
    current = shown;
    function dismiss() {
      if (shown.dismissed) return;
      shown.dismissed = true;
      const active = document.activeElement;
      if (!active || active === document.body || backdrop.contains(active)) focusBack(returnTo, scopes);
      backdrop.classList.add('closing');
      setTimeout(() => {
        backdrop.remove();
        current = null;
        resolve(true);
        showNext();
      }, CLOSE_MS);
    }
    button.addEventListener('click', dismiss);
    // A press on the card or beside it leaves the focus where it is; a
    // click beside it closes it.
    backdrop.addEventListener('mousedown', (event) => {
      if (!button.contains(event.target)) event.preventDefault();
    });
    backdrop.addEventListener('click', (event) => {
      if (event.target === backdrop) dismiss();
    });
    document.body.appendChild(backdrop);
    // A field being typed in keeps the keys; the card waits to be closed.
    setTimeout(() => {
      if (shown.dismissed || backdrop.contains(document.activeElement)) return;
      returnTo = focusedControl();
      scopes = scopesOf(returnTo);
      if (!typingIn(document.activeElement)) button.focus();
    }, FOCUS_DELAY_MS);
  }

  // `options`: the kind's name, or an object with `kind` and any of `title`,
  // `subtitle` and `buttonText`. Without a kind the card is a plain notice.
  function showDravikAlert(message, options) {
    const text = message === undefined || message === null ? '' : String(message);
    const given = typeof options === 'string' ? { kind: options } : options || {};
    const kind = KINDS[given.kind] || KINDS.info;
    const look = {
      type: kind.type,
      title: given.title || kind.title,
      subtitle: given.subtitle || kind.subtitle,
      buttonText: given.buttonText || DEFAULT_BUTTON,
    };
    return new Promise((resolve) => {
      queue.push({ message: text, look, resolve });
      showNext();
    });
  }

  window.showDravikAlert = showDravikAlert;
  window.dravikAlert = showDravikAlert;
  window.nativeAlert = window.alert.bind(window);
  window.alert = (message) => showDravikAlert(message);
})();
