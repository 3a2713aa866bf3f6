// The live page: one self-contained text (markup, style, script), nothing
// fetched but its own event stream. It keeps every point it was sent, so a
// page that reconnects after a lost connection catches up from its last
// event (the browser sends its id).
#include <string>

#include "live/live.h"

namespace live {

namespace {

// Assembles the page that shows a live survey: page_html escapes the title and joins it with
// STYLE, fixed markup and SCRIPT into one string. The title is the only value put in from C++;
// survey data comes later as events, which the script parses, stores in its S object and draws.
// The three pieces are tied by ids and classes: STYLE sizes the canvases and the tip, the markup
// creates them, and SCRIPT finds them by id, so a renamed id must change in each. Calls share
// nothing but the two constant texts.
const char* const STYLE = R"css(
body{font-family:sans-serif;margin:0;background:#f4f4f2;color:#222}
header{display:flex;gap:1em;align-items:center;padding:.4em .8em;background:#223;color:#eee;flex-wrap:wrap}
header h1{font-size:1.1em;margin:0}
#status{font-family:monospace;font-size:.9em}
main{display:grid;grid-template-columns:minmax(300px,3fr) minmax(260px,2fr);gap:.6em;padding:.6em}
section{background:#fff;border:1px solid #ccc;border-radius:4px;padding:.4em}
section h2{font-size:.95em;margin:.1em 0 .3em}
canvas{width:100%;display:block}
#map{height:460px;cursor:grab}
#spectrum{height:220px}
.route{height:90px}
#alerts{max-height:200px;overflow:auto;font-size:.85em;margin:0;padding-left:1.2em}
#alerts li.new{font-weight:bold}
#tip{position:fixed;pointer-events:none;background:#fffbe6;border:1px solid #aa8;padding:.3em;font-size:.8em;display:none;white-space:pre}
)css";

// Point, final and spectrum events store their data and call redraw, which folds a burst of events
// into one drawing per animation frame. S.points is indexed by the event's i and S.order lists
// each index once, so a point sent again replaces the old one. Map positions are metres from the
// first point: 0.001 degrees north is 110.54 m, and as many pixels at scale 1. Colours span the
// 2nd to 98th percentile; with 100 sorted values these are entries 2 and 98, and values beyond
// them take the end colours. A null value is drawn grey on the map.
const char* const SCRIPT = R"js(
"use strict";
const S={labels:[],units:[],points:[],order:[],newest:-1,spectrum:null,alerts:0};
const V={cx:null,cy:null,scale:null,follow:true};
const $=id=>document.getElementById(id);
function quantity(){return $("quantity").value}
function valueOf(p,q){if(!p||!p.ok)return null;if(q==="dose")return p.dose;if(q==="gain")return p.gain;
 if(q==="qfit")return p.qfit;const k=S.labels.indexOf(q);return k<0?null:p.values[k]}
function colour(t){t=Math.max(0,Math.min(1,t));const r=Math.round(255*Math.min(1,Math.max(0,1.5*t-.2))),
 g=Math.round(255*(t<.5?1.6*t:1.6*(1-t)+.2)),b=Math.round(255*Math.max(0,1-1.7*t));return `rgb(${r},${g},${b})`}
function xy(p){const lat0=S.lat0,lon0=S.lon0;return[(p.lon-lon0)*Math.cos(lat0*Math.PI/180)*111320,(p.lat-lat0)*110540]}
function fit(c){const r=c.getBoundingClientRect();c.width=r.width*devicePixelRatio;c.height=r.height*devicePixelRatio;
 const g=c.getContext("2d");g.setTransform(devicePixelRatio,0,0,devicePixelRatio,0,0);return[g,r.width,r.height]}
function drawMap(){const c=$("map"),[g,w,h]=fit(c);g.clearRect(0,0,w,h);const pts=S.order.map(i=>S.points[i]);
 if(!pts.length)return;if(S.lat0===undefined){S.lat0=pts[0].lat;S.lon0=pts[0].lon}
 const q=quantity(),vals=pts.map(p=>valueOf(p,q)).filter(v=>v!==null&&isFinite(v)).sort((a,b)=>a-b);
 const lo=vals.length?vals[Math.floor(vals.length*.02)]:0,hi=vals.length?vals[Math.floor(vals.length*.98)]:1;
 if(V.scale===null){V.scale=1}
 const newest=S.points[S.newest];if(V.follow&&newest){[V.cx,V.cy]=xy(newest)}
 if(V.cx===null){[V.cx,V.cy]=xy(pts[0])}
 const px=m=>[w/2+(m[0]-V.cx)*V.scale,h/2-(m[1]-V.cy)*V.scale];
 g.strokeStyle="#bbb";g.beginPath();pts.forEach((p,k)=>{const[a,b]=px(xy(p));k?g.lineTo(a,b):g.moveTo(a,b)});g.stroke();
 for(const p of pts){const[a,b]=px(xy(p));const v=valueOf(p,q);g.fillStyle=v===null?"#999":colour((v-lo)/((hi-lo)||1));
  g.beginPath();g.arc(a,b,p.provisional?3:4,0,7);g.fill();if(p.provisional){g.strokeStyle="#333";g.stroke()}}
 if(newest){const[a,b]=px(xy(newest));g.strokeStyle="#d00";g.lineWidth=2;g.beginPath();g.arc(a,b,8,0,7);g.stroke();g.lineWidth=1}
 const metres=[1,2,5,10,20,50,100,200,500,1000,2000,5000,10000,20000,50000];let bar=metres[0];
 for(const m of metres)if(m*V.scale<w/4)bar=m;g.fillStyle="#222";g.fillRect(10,h-14,bar*V.scale,4);
 g.font="11px sans-serif";g.fillText(bar>=1000?bar/1000+" km":bar+" m",10,h-18);
 g.fillText(`${q}: ${lo.toPrecision(3)} … ${hi.toPrecision(3)}`,w-150,h-8);
 for(let k=0;k<=10;k++){g.fillStyle=colour(k/10);g.fillRect(w-150+k*12,h-30,12,8)}}
function line(c,series,label){const[g,w,h]=fit(c);g.clearRect(0,0,w,h);const v=series.filter(x=>x!==null&&isFinite(x));
 g.font="11px sans-serif";g.fillStyle="#222";g.fillText(label,4,11);if(v.length<2)return;
 const lo=Math.min(...v),hi=Math.max(...v);g.fillText(hi.toPrecision(4),w-60,11);g.fillText(lo.toPrecision(4),w-60,h-3);
 g.strokeStyle="#246";g.beginPath();let k=0;series.forEach((x,i)=>{if(x===null||!isFinite(x))return;
  const a=i/(series.length-1)*(w-70),b=h-4-(x-lo)/((hi-lo)||1)*(h-18);k++?g.lineTo(a,b):g.moveTo(a,b)});g.stroke()}
function drawRoutes(){const pts=S.order.map(i=>S.points[i]);
 line($("r_gain"),pts.map(p=>p.ok?p.gain:null),"gain");line($("r_rate"),pts.map(p=>p.rate),"count rate /s");
 line($("r_dead"),pts.map(p=>p.dead),"dead time %");line($("r_qfit"),pts.map(p=>p.ok?p.qfit:null),"qfit")}
function drawSpectrum(){const s=S.spectrum,c=$("spectrum"),[g,w,h]=fit(c);g.clearRect(0,0,w,h);if(!s||!s.observed.length)return;
 const n=s.observed.length,lg=x=>Math.log10(Math.max(x,.5)),top=lg(Math.max(...s.observed,...s.model))+.2;
 const X=i=>30+i/n*(w-35),Y=x=>h-15-(lg(x)-lg(.5))/(top-lg(.5))*(h-25);
 g.fillStyle="#eef";for(let r=0;r+1<s.regions.length;r+=2)g.fillRect(X(s.regions[r]),5,X(s.regions[r+1]+1)-X(s.regions[r]),h-20);
 g.fillStyle="#444";s.observed.forEach((v,i)=>g.fillRect(X(i),Y(v),1.5,1.5));g.strokeStyle="#c30";g.beginPath();
 s.model.forEach((v,i)=>i?g.lineTo(X(i),Y(v)):g.moveTo(X(i),Y(v)));g.stroke();g.fillStyle="#222";g.font="11px sans-serif";
 g.fillText(`${s.name}  gain ${s.gain.toFixed(4)}  (dots: counts, line: the fit's model; log scale; channel pairs)`,32,12)}
let pending=false;function redraw(){if(pending)return;pending=true;requestAnimationFrame(()=>{pending=false;drawMap();drawRoutes();drawSpectrum()})}
function describe(p){let t=p.name+(p.provisional?" (provisional)":"")+"\n";S.labels.forEach((l,k)=>{t+=`${l} ${p.ok?p.values[k].toFixed(2):"nan"} ± ${p.ok?p.sd[k].toFixed(2):"nan"} ${S.units[k]}\n`});
 return t+`dose rate ${p.dose.toFixed(1)} nGy/h\ngain ${p.ok?p.gain.toFixed(4):"nan"}  qfit ${p.ok?p.qfit.toFixed(2):"nan"}\n${p.n} measurements summed`}
function start(){const es=new EventSource("events");
 es.addEventListener("survey",e=>{const d=JSON.parse(e.data);S.labels=d.labels;S.units=d.units;const sel=$("quantity");
  if(!sel.options.length){for(const l of d.labels.concat(["dose","gain","qfit"])){const o=document.createElement("option");o.value=o.textContent=l;sel.appendChild(o)}}
  document.title="live: "+d.title;$("title").textContent="Live survey: "+d.title});
 es.addEventListener("point",e=>{const p=JSON.parse(e.data);if(!S.points[p.i])S.order.push(p.i);S.points[p.i]=p;
  if(p.i>S.newest||p.i===S.order[S.order.length-1])S.newest=Math.max(S.newest,p.i);$("count").textContent=S.order.length;redraw()});
 es.addEventListener("final",e=>{const d=JSON.parse(e.data);if(S.points[d.i])S.points[d.i].provisional=false;redraw()});
 es.addEventListener("spectrum",e=>{S.spectrum=JSON.parse(e.data);redraw()});
 es.addEventListener("status",e=>{const d=JSON.parse(e.data);$("status").textContent=
  `${d.measurements} measurements, ${d.per_second.toFixed(1)}/s, delay ${d.delay_ms===null?"–":d.delay_ms.toFixed(0)+" ms"}, last file ${d.idle_s.toFixed(0)} s ago`});
 es.addEventListener("alert",e=>{const d=JSON.parse(e.data),li=document.createElement("li");
  li.textContent=`${new Date().toLocaleTimeString()} ${d.point} ${d.text}`;li.className="new";$("alerts").prepend(li);
  setTimeout(()=>li.className="",5000);$("alert_count").textContent=++S.alerts});
 es.onerror=()=>{$("status").textContent="connection lost; reconnecting…"}}
window.addEventListener("load",()=>{start();const m=$("map");let drag=null;
 m.addEventListener("wheel",e=>{e.preventDefault();V.scale*=e.deltaY<0?1.25:0.8;redraw()},{passive:false});
 m.addEventListener("mousedown",e=>{drag=[e.clientX,e.clientY];V.follow=false;$("follow").checked=false});
 window.addEventListener("mouseup",()=>drag=null);
 m.addEventListener("mousemove",e=>{if(drag){V.cx-=(e.clientX-drag[0])/V.scale;V.cy+=(e.clientY-drag[1])/V.scale;drag=[e.clientX,e.clientY];redraw();return}
  const r=m.getBoundingClientRect(),tip=$("tip");let best=null,bd=100;for(const i of S.order){const p=S.points[i],[x,y]=xy(p);
   const a=r.width/2+(x-V.cx)*V.scale,b=r.height/2-(y-V.cy)*V.scale,d=(a-e.clientX+r.left)**2+(b-e.clientY+r.top)**2;if(d<bd){bd=d;best=p}}
  if(best){tip.style.display="block";tip.style.left=e.clientX+12+"px";tip.style.top=e.clientY+12+"px";tip.textContent=describe(best)}else tip.style.display="none"});
 m.addEventListener("mouseleave",()=>$("tip").style.display="none");
 $("reset").onclick=()=>{V.scale=1;V.follow=true;$("follow").checked=true;redraw()};
 $("follow").onchange=e=>{V.follow=e.target.checked;redraw()};$("quantity").onchange=redraw;window.onresize=redraw});
)js";

}  // namespace

// Takes the title as plain text and returns the complete document. The title goes in twice, in the
// head and in the heading, so that a page without events yet already names the survey; a survey
// event then overwrites both, with the same prefixes and the title it carries. The script sets
// that one as plain text, where entities would show up literally, so the event must carry the
// unescaped title. An empty title is accepted and leaves just the prefixes.
std::string page_html(const std::string& title) {
    std::string escaped;
    // Goes byte by byte over the input and appends to a separate string, so an ampersand that
    // starts a replacement is not escaped again: R&D grows from 3 to 7 characters. The bytes of a
    // multi-byte UTF-8 character never equal the four tested ones and pass unchanged; the page
    // declares utf-8, so the title has to be in that encoding.
    for (const char c : title) {
        switch (c) {
            // Without this case a tag inside a title would become part of the page's markup.
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '&': escaped += "&amp;"; break;
            // Element text does not need this one; it lets the same string stand in a
            // double-quoted attribute too. The apostrophe has no case, so a single-quoted
            // attribute would not do.
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
        }
    }
    // The leading std::string makes each + a string append. The policy stands before the style and
    // script it governs and blocks what it does not list, so an image, font or outside script
    // added later would need an entry; connect-src lets the script open its event stream, at a
    // path relative to the page. The follow box starts checked to match V.follow. The quantity
    // list stays empty until a survey event fills it, and until then points have no value to
    // colour by. STYLE and SCRIPT go in unescaped, so neither may contain its element's closing
    // tag.
    return std::string("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">") +
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">" +
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; connect-src 'self'; "
           "script-src 'unsafe-inline'; style-src 'unsafe-inline'\">"
           "<title>live: " +
           escaped + "</title><style>" + STYLE + "</style></head><body>" +
           "<header><h1 id=\"title\">Live survey: " + escaped +
           "</h1><label>colour by <select id=\"quantity\"></select></label>"
           "<label><input type=\"checkbox\" id=\"follow\" checked> follow the vehicle</label>"
           "<button id=\"reset\">reset view</button><span>points: <b id=\"count\">0</b></span>"
           "<span>alerts: <b id=\"alert_count\">0</b></span><span id=\"status\">waiting for the first "
           "measurement…</span></header><main><section><h2>Map (wheel: zoom, drag: pan; ringed: provisional)</h2>"
           "<canvas id=\"map\"></canvas></section><section><h2>Latest spectrum</h2><canvas id=\"spectrum\"></canvas>"
           "<h2>Along the route</h2><canvas class=\"route\" id=\"r_gain\"></canvas><canvas class=\"route\" "
           "id=\"r_rate\"></canvas><canvas class=\"route\" id=\"r_dead\"></canvas><canvas class=\"route\" "
           "id=\"r_qfit\"></canvas><h2>Alerts</h2><ol id=\"alerts\" reversed></ol></section></main>"
           "<div id=\"tip\"></div><script>" +
           SCRIPT + "</script></body></html>\n";
}

}  // namespace live
