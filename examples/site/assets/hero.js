// The hero of the example site: a row of tools drawn as SVG under the title.
// The front end imports this module and calls its default export with the hero element.

const SVG = 'http://www.w3.org/2000/svg';

function shape(name, attributes) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
  return node;
}

export default function hero(element) {
  const tagline = document.createElement('p');
  tagline.className = 'hero-tagline';
  tagline.textContent = 'Build it, fix it, share it: open every weekday evening.';
  const art = shape('svg', { viewBox: '0 0 240 40', class: 'hero-art', 'aria-hidden': 'true' });
  for (let i = 0; i < 6; i += 1) {
    const x = 20 + i * 40;
    art.append(shape('circle', { cx: x, cy: 20, r: 12, fill: 'none', stroke: 'currentColor', 'stroke-width': 3 }));
    art.append(shape('circle', { cx: x, cy: 20, r: 4, fill: 'currentColor' }));
  }
  element.append(tagline, art);
  element.dataset.heroReady = '';
}
