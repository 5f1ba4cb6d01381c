// The players screen.

window.Dravik = window.Dravik || {};

window.Dravik.players = {};
