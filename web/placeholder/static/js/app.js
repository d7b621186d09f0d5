// Placeholder front end: shows whether the server answers its ping.
(function () {
  var el = document.getElementById('ping');
  fetch('/ping', { method: 'POST' })
    .then(function (r) { return r.json(); })
    .then(function (j) { el.textContent = 'ping: ' + JSON.stringify(j); })
    .catch(function (e) { el.textContent = 'ping failed: ' + e; });
})();
