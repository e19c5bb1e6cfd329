// Fills the sign-in form from the address it was opened with and shows a failed sign-in.
(function () {
  'use strict';
  var params = new URLSearchParams(window.location.search);
  var form = document.getElementById('signin');
  var user = document.getElementById('usr_id');
  var pwd = document.getElementById('usr_pwd');
  var pwdError = document.getElementById('usr_pwd_error');

  ['client_id', 'redirect_uri', 'scope'].forEach(function (name) {
    document.getElementById(name).value = params.get(name) || '';
  });
  user.value = params.get('usr_id') || params.get('login_hint') || '';

  var scope = params.get('scope');
  if (scope) {
    document.getElementById('scope_list').textContent = scope;
    document.getElementById('scopes').hidden = false;
  }

  if (params.get('err_code') === 'csc_invalid') {
    document.getElementById('failure').hidden = false;
    pwd.setAttribute('aria-invalid', 'true');
    pwd.focus();
  } else if (user.value) {
    pwd.focus();
  } else {
    user.focus();
  }

  var reveal = document.getElementById('reveal');
  reveal.addEventListener('click', function () {
    var show = pwd.type === 'password';
    pwd.type = show ? 'text' : 'password';
    reveal.textContent = show ? 'Hide' : 'Show';
    reveal.setAttribute('aria-pressed', String(show));
    pwd.focus();
  });

  form.addEventListener('submit', function (event) {
    if (!pwd.value) {
      event.preventDefault();
      pwdError.hidden = false;
      pwd.setAttribute('aria-invalid', 'true');
      pwd.focus();
      return;
    }
    // Post to this page's own address, so that a failed sign-in comes back with its values; the
    // subscription ID rides along in the query, the passphrase only in the body.
    var next = new URLSearchParams(window.location.search);
    next.delete('err_code');
    if (user.value) {
      next.set('usr_id', user.value);
    } else {
      next.delete('usr_id');
    }
    form.action = window.location.pathname + '?' + next.toString();
    pwd.type = 'password';
    var submit = document.getElementById('submit');
    submit.disabled = true;
    submit.textContent = 'Signing in…';
  });
})();
