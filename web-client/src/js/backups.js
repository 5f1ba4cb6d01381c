// The backups screen.

window.Dravik = window.Dravik || {};

window.Dravik.backups = {};
